// The revision commit call: the record turned into the commit's options, uploads allowed
// unless the call runs offline or local, and the staged state committed.
#include "call/repository_binding.h"
#include "drav_base/log/log.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/commit/commit.h"
#include "drav_revision/interface/execution_context.h"

namespace drav::revision {

namespace rt = drav_base::runtime;
using call::Repositories;
using call_delegation::CallInput;
using drav_base::Err;
using drav_base::Result;
using drav_revision::commit::CommitError;
using drav_revision::repository::RepositoryRef;

namespace {

// Paths paired with messages index by index; arrays of different lengths give no messages.
std::map<std::string, std::string> messages_for(const DravStringArray &paths, const DravStringArray &messages,
                                                const char *paths_name, const char *messages_name) {
  std::map<std::string, std::string> out;
  const std::uint64_t p = paths.ptr ? paths.len : 0;
  const std::uint64_t m = messages.ptr ? messages.len : 0;
  if (p != m) {
    DRAV_LOG_WARN("drav::revision", std::string(paths_name) + " length (" + std::to_string(p) +
                                        ") does not match " + messages_name + " length (" + std::to_string(m) +
                                        "), ignoring per-" + (std::string(paths_name) == "link_paths" ? "link" : "layer") +
                                        " messages");
    return out;
  }
  for (std::uint64_t i = 0; i < p; ++i) {
    out[std::string(drav_revision::interface::string_view(paths.ptr[i]))] =
        std::string(drav_revision::interface::string_view(messages.ptr[i]));
  }
  return out;
}

rt::Task<Result<void, CommitError>> commit_body(RepositoryRef repository, const DravRevisionCommitArgs &args) {
  using Out = Result<void, CommitError>;
  drav_revision::commit::CommitOptions options;
  options.message = std::string(drav_revision::interface::string_view(args.message));
  if (args.link.len != 0) options.link = std::string(drav_revision::interface::string_view(args.link));
  options.link_messages = messages_for(args.link_paths, args.link_messages, "link_paths", "link_messages");
  if (args.layer.len != 0) options.layer = std::string(drav_revision::interface::string_view(args.layer));
  options.layer_messages = messages_for(args.layer_paths, args.layer_messages, "layer_paths", "layer_messages");

  auto context = drav_revision::interface::execution_context();
  if (context->options().offline == 0 && context->options().local == 0) {
    // Uploads need somewhere to go: a repository without a remote keeps its content local.
    auto connecting = repository->remote_connection();
    if (auto connection = co_await std::move(connecting)) repository->enable_upload();
  }
  auto committing = drav_revision::commit::commit_impl(std::move(options), std::move(repository), {});
  auto committed = co_await std::move(committing);
  if (!committed) co_return Out(Err(std::move(committed).error()));
  co_return Out();
}

}  // namespace

rt::Task<std::uint32_t> commit_local(CallInput<DravRevisionCommitArgs> input) {
  return call::repository_call_write<calls::RevisionCommitCall, Repositories>(std::move(input), &commit_body);
}

}  // namespace drav::revision
