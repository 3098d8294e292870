// Opening, flushing and closing storage handles.
#include <filesystem>

#include "call/repository_call.h"
#include "drav_base/log/log.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/repository/config.h"
#include "drav_revision/repository/directory.h"
#include "drav_revision/repository/stores.h"
#include "drav_revision/util/path/relative_path.h"
#include "drav_storage/local/mutable_store.h"
#include "drav_storage/maintenance/maintenance_tasks.h"
#include "storage/call.h"

namespace drav::storage {

namespace fs = std::filesystem;
namespace repo = drav_revision::repository;
namespace iface = drav_revision::interface;
using call_delegation::CallInput;
using drav_base::Err;
using drav_error_set::StringError;

namespace {

// The store limits of open: with the cache-limits switch off, none.
repo::ImmutableStoreSettings build_create_options(bool cache_limits, std::uint64_t target_bytes,
                                                  std::uint64_t target_fragments) {
  repo::ImmutableStoreSettings settings;
  // Switched off, the limits keep the defaults of the settings type, and both targets are ignored
  // without a warning.
  if (!cache_limits) return settings;
  // A target of 0 selects the default, 1048576 fragments or 1073741824 bytes (1 GiB). A smaller
  // fragment target is passed on unchanged and only logged: 5000 gives max_capacity 5000 and a
  // warning.
  settings.max_capacity = target_fragments == 0 ? 1048576 : target_fragments;
  settings.max_size = target_bytes == 0 ? 1073741824ULL : target_bytes;
  if (target_fragments >= 1 && target_fragments < 1048576) {
    DRAV_LOG_WARN("drav::storage::open", "cache_target_fragments=" + std::to_string(target_fragments) +
                                             " is below the evictor's internal floor of 1048576; the effective "
                                             "fragment cap will be the floor");
  }
  return settings;
}

rt::Task<CallResult> open_body(const DravStorageOpenArgs& args) {
  using Out = CallResult;
  const drav_globals_t& globals = iface::execution_context()->options();
  // Refused at open because effective_flags would turn down each later call on a handle bound both
  // ways.
  if (globals.local != 0 && globals.remote != 0) {
    co_return Out(Err(invalid("open with `globals.local=1` and `globals.remote=1` is not allowed; the bound state "
                              "cannot be both local-only and remote-only")));
  }
  // The handle is built privately and registered as the last step, so an early return simply drops
  // it together with the stores it already has.
  auto store = std::make_shared<StoreInternal>();
  store->bound_offline = globals.offline != 0;
  store->bound_local = globals.local != 0;
  store->bound_remote = globals.remote != 0;
  // A handle bound to the remote alone would have nothing to ask without one.
  if (globals.remote != 0 && args.has_remote_config == 0) {
    co_return Out(Err(invalid("`globals.remote=1` requires `has_remote_config != 0`")));
  }
  const repo::ImmutableStoreSettings limits =
      build_create_options(globals.storage_cache != 0, args.cache_target_bytes, args.cache_target_fragments);
  store->identity = std::string(iface::string_view(globals.identity));

  const std::string_view path_text = iface::string_view(args.repository_path);
  // Exactly one source must be named. A path with in_memory 0 opens a directory and an empty path
  // with in_memory 1 makes fresh stores; both together, or neither, end in the error of the last
  // branch.
  if (!path_text.empty() && args.in_memory == 0) {
    fs::path path(std::string{path_text});
    // If the path cannot be made absolute, it is used as given.
    if (auto absolute = drav_revision::util::path::make_absolute(path)) path = std::move(absolute).value();
    const std::string directory_name(repo::directory_name(repo::detect_format(path)));
    const fs::path directory = path / directory_name;
    std::error_code ec;
    // The error_code overload does not throw; a directory that cannot be examined is reported as
    // missing.
    if (!fs::is_directory(directory, ec)) {
      co_return Out(Err(invalid("no drav repository at " + path.string() + " (missing " + directory_name + ")")));
    }
    auto config = repo::load_config(directory / "config.toml");
    if (!config) {
      co_return Out(Err(StorageCallError::internal_with_context(std::move(config).error(), "loading repository config")));
    }
    auto opening = repo::create_client_immutable_store(limits, directory, config.value());
    auto immutable = co_await std::move(opening);
    if (!immutable) {
      co_return Out(Err(StorageCallError::internal_with_context(std::move(immutable).error(), "opening immutable store")));
    }
    auto opening_mutable = repo::create_client_mutable_store(directory, config.value());
    auto mutable_store = co_await std::move(opening_mutable);
    if (!mutable_store) {
      co_return Out(Err(StorageCallError::internal_with_context(std::move(mutable_store).error(), "opening mutable store")));
    }
    // The handle takes the stores only after both have opened.
    store->immutable = std::move(immutable).value();
    store->mutable_store = std::move(mutable_store).value();
  } else if (path_text.empty() && args.in_memory != 0) {
    // Stores of this handle alone: never cached, gone with the handle.
    drav_storage::local::ImmutableStoreOptions options;
    // Only the two limits carry over; the other options keep their defaults.
    options.max_capacity = limits.max_capacity;
    options.max_size = limits.max_size;
    auto immutable = drav_storage::maintenance::create_maintained(std::nullopt, options, false);
    if (!immutable) {
      co_return Out(Err(StorageCallError::internal_with_context(StringError{immutable.error().display()},
                                                                "creating in-memory immutable store")));
    }
    auto mutable_store = drav_storage::local::create_mutable_store(std::nullopt, 1, 1, 1000);
    if (!mutable_store) {
      co_return Out(Err(StorageCallError::internal_with_context(StringError{mutable_store.error().display()},
                                                                "creating in-memory mutable store")));
    }
    // Wrapped in the same type as a directory's store, maintenance included, so flush and close
    // need not know which kind they have.
    store->immutable = std::make_shared<repo::ImmutableStoreHandle>(
        repo::ImmutableStoreHandle{std::move(immutable.value().store), std::move(immutable.value().maintenance)});
    store->mutable_store = std::move(mutable_store).value();
  } else {
    co_return Out(Err(invalid("`repository_path` non-empty requires `in_memory == 0`; `repository_path` empty "
                              "requires `in_memory == 1`")));
  }

  if (args.has_remote_config != 0) {
    const std::string url(iface::string_view(args.remote_config.remote_url));
    if (url.empty()) {
      co_return Out(Err(invalid("`remote_config.remote_url` must be non-empty when `has_remote_config != 0`")));
    }
    std::optional<std::string> identity;
    // An empty identity is passed on as none.
    if (!store->identity.empty()) identity = store->identity;
    // This makes no connection. Open succeeds with an unreachable remote, and the failure shows up
    // at the first remote use.
    store->remote = std::make_shared<RemoteEndpoint>(url, std::move(identity));
  }
  DravStorageOpenEventData data{};
  // From here other calls can find the handle, so it has to be complete. The caller learns the
  // number from the event, which is sent before the call completes.
  data.handle_id = register_store(std::move(store));
  iface::send_event(iface::Event::make(DRAV_EVENT_STORAGE_OPEN, data));
  co_return Out();
}

// The order matters. Unregistering stops new lookups and makes a second close fail; the flag then
// turns away a call that had already looked the handle up but not yet entered; after that the wait
// covers the calls still inside.
rt::Task<CallResult> close_body(const DravStorageCloseArgs& args) {
  StoreRef store = unregister(args.handle.handle_id);
  if (!store) co_return CallResult(Err(invalid("storage handle is unknown or already closed")));
  store->mark_closed();
  // Close holds no guard of its own, since this wait would then never end.
  co_await store->wait_idle();
  // The durability option is read here, from this call's context, because the background flush
  // runs under a default one. Success is returned without waiting for the flush.
  spawn_background_flush(std::move(store), iface::execution_context()->options().post_command_flush != 0);
  co_return CallResult();
}

// The frame of open and close: no repository, the failure reported with its code.
template <class Call, class Body>
rt::Task<std::uint32_t> lifecycle_call(CallInput<typename Call::Args> input, Body body) {
  // Context and input are moved in when the function is called; the body starts only when the
  // returned task runs.
  auto context = iface::ExecutionContext::new_client(std::move(input.globals), std::move(input.dispatcher));
  // Context and arguments are passed as parameters so that the coroutine frame owns them. The body
  // gets a reference to the arguments, which stays valid until it has finished.
  auto run = [](std::shared_ptr<iface::ExecutionContext> context, iface::Owned<typename Call::Args> args,
                Body body) -> rt::Task<std::uint32_t> {
    util::log_command_info(Call::command_name, args.get());
    const auto start = std::chrono::steady_clock::now();
    auto running = body(args.get());
    auto outcome = co_await std::move(running);
    std::uint32_t status = DRAV_STATUS_SUCCESS;
    if (!outcome) {
      // The error is reported before the completion below, which carries only the status.
      report(*context, outcome.error());
      status = DRAV_STATUS_FAILURE;
    }
    util::log_command_done(Call::command_name, start);
    // Completion comes last, after any events the body has sent.
    co_await context->dispatcher().complete(status);
    co_return status;
  };
  return rt::with_context(iface::context_ref(context), run(context, std::move(input.args), std::move(body)));
}

// Unlike the flush after close, this one runs within the call, so its outcome reaches the caller.
// Compaction is left running. A failed content flush ends it before any key is flushed.
rt::Task<CallResult> flush_stores_now(const DravStorageFlushArgs&, StoreRef store) {
  const bool durable = iface::execution_context()->options().post_command_flush != 0;
  // The content is durable before the keys that name it are written, whatever `durable` asks of
  // the keys: a key's file may reach the disk at any moment after it is written.
  auto immutable = store->immutable->store->flush(true);
  if (!immutable.ok()) {
    co_return CallResult(Err(StorageCallError::internal_with_context(StringError{immutable.error().display()},
                                                                     "immutable store flush")));
  }
  // With post_command_flush 0, the content is flushed with true and the keys with false.
  auto mutable_flushed = store->mutable_store->flush(durable);
  if (!mutable_flushed.ok()) {
    co_return CallResult(Err(StorageCallError::internal_with_context(StringError{mutable_flushed.error().display()},
                                                                     "mutable store flush")));
  }
  co_return CallResult();
}

}  // namespace

// Open has no handle yet and close must not hold a guard, so both use lifecycle_call; flush works
// on an open handle and goes through storage_call.
rt::Task<std::uint32_t> open_local(CallInput<DravStorageOpenArgs> input) {
  return lifecycle_call<calls::StorageOpenCall>(std::move(input), &open_body);
}
rt::Task<std::uint32_t> close_local(CallInput<DravStorageCloseArgs> input) {
  return lifecycle_call<calls::StorageCloseCall>(std::move(input), &close_body);
}
rt::Task<std::uint32_t> flush_local(CallInput<DravStorageFlushArgs> input) {
  return storage_call<calls::StorageFlushCall>(std::move(input), &flush_stores_now);
}

}  // namespace drav::storage
