#pragma once
// How the call wrappers open a repository: the repository context of the library, opened in
// the access mode of the call's kind, holding the write token of a writing call, with what a
// killed process left half done settled first.
#include "call/repository_call.h"
#include "drav_revision/recover/interrupted.h"
#include "drav_revision/repository/open.h"

#include <chrono>

namespace drav::call {

struct Repositories {
  using Repository = drav_revision::repository::RepositoryContext;
  using OpenError = drav_revision::repository::RepositoryError;

  static rt::Task<drav_base::Result<std::shared_ptr<Repository>, OpenError>> open(
      std::filesystem::path path, std::optional<RepositoryWriteToken> token, StoreMode mode) {
    using drav_revision::repository::AccessMode;
    std::shared_ptr<RepositoryWriteToken> shared;
    if (token) shared = std::make_shared<RepositoryWriteToken>(std::move(*token));
    const AccessMode access = mode == StoreMode::none    ? AccessMode::no_store
                              : mode == StoreMode::write ? AccessMode::write
                                                         : AccessMode::read;
    auto loading = drav_revision::repository::load_and_connect_with_token(std::move(shared), path, access);
    auto loaded = co_await std::move(loading);
    if (!loaded || mode == StoreMode::none) co_return loaded;
    auto settling = drav_revision::recover::settle_interrupted_writes(loaded.value());
    if (auto settled = co_await std::move(settling); !settled) {
      co_return drav_base::Result<std::shared_ptr<Repository>, OpenError>(drav_base::Err(std::move(settled).error()));
    }
    co_return loaded;
  }
  static void release_session(Repository &repository, std::string_view client) { repository.release_session(client); }
  static rt::Task<drav_base::Result<void, OpenError>> retry_failed_flush(Repository &repository) {
    return repository.retry_failed_flush();
  }
  static rt::Task<drav_base::Result<void, OpenError>> write_out(Repository &repository) {
    return repository.write_out();
  }
  static void try_spawn_post_command_flush(Repository &repository, bool flag) {
    repository.try_spawn_post_command_flush(flag);
  }
  static void spawn_keep_alive(Repository &repository, std::uint64_t seconds) {
    repository.spawn_keep_alive(std::chrono::seconds(seconds));
  }
};

}  // namespace drav::call
