#pragma once
// What the test programs that read or write a working copy's records beneath the calls share
// (a state written directly, an anchor moved, a merge's record left as a stop leaves it): the
// repository opened for writing under its write token, and a main that runs the program's one
// task inside the library's execution context for the working copy, offline.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "drav_base/runtime/runtime.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/repository/open.h"

namespace store_program {

// The repository of the working copy at `root`, opened for writing under its write token;
// null, with the reason on standard error, where it does not open.
inline drav_base::runtime::Task<drav_revision::repository::RepositoryRef> open_for_writing(std::filesystem::path root) {
  namespace repository = drav_revision::repository;
  auto taking = repository::RepositoryWriteToken::acquire(root);
  auto token = std::make_shared<repository::RepositoryWriteToken>(co_await std::move(taking));
  auto opening = repository::load_and_connect_with_token(token, root, repository::AccessMode::write);
  auto opened = co_await std::move(opening);
  if (!opened) {
    std::fprintf(stderr, "opening: %s\n", opened.error().message().c_str());
    co_return nullptr;
  }
  co_return opened.value();
}

// Runs the task `make()` returns inside an execution context for the working copy at `root`
// (which outlives it), then lets the context's events drain; the task's exit code.
template <typename Make>
int run(const std::string& root, Make make) {
  namespace rt = drav_base::runtime;
  namespace iface = drav_revision::interface;
  drav_globals_t globals{};
  globals.offline = 1;
  globals.repository_path = iface::string_from(root);
  auto context = iface::ExecutionContext::new_client(iface::Owned<drav_globals_t>::adopt(globals),
                                                     drav_revision::relay::EventDispatcher());
  const int rc = rt::block_on(rt::with_context(iface::context_ref(context), make()));
  rt::block_on(rt::with_context(iface::context_ref(context), context->dispatcher().complete(0)));
  return rc;
}

}  // namespace store_program
