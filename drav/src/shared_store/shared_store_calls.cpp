// The shared-store calls: create a shared store for a remote, report the configured ones, and
// switch their automatic use for new working copies.
#include "call/repository_call.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/global/global_config.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/repository/shared_store.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_transport/connection.h"

// Pairs each member's name with its member pointer. A member added to the struct has to be listed
// here too before code that walks this table can see it.
template <>
struct drav_revision::interface::RecordFields<DravSharedStoreInfoEventData> {
  static constexpr std::string_view name = "DravSharedStoreInfoEventData";
  static constexpr auto fields = std::make_tuple(field("use_automatically", &DravSharedStoreInfoEventData::use_automatically),
                                                 field("remote_urls", &DravSharedStoreInfoEventData::remote_urls),
                                                 field("paths", &DravSharedStoreInfoEventData::paths),
                                                 field("exists", &DravSharedStoreInfoEventData::exists));
};

namespace drav::shared_store {

namespace fs = std::filesystem;
namespace rt = drav_base::runtime;
namespace iface = drav_revision::interface;
namespace ss = drav_revision::shared_store;
namespace global = drav_revision::global;
using call_delegation::CallInput;
using drav_base::Err;
using drav_base::Result;
using drav_error_set::StringError;
using ss::SharedStoreError;
using Out = Result<void, SharedStoreError>;

namespace {

// Logged at Error under "drav_revision::error" before the relay reports it, unless muted.
Out failed(SharedStoreError error) { return Out(Err(iface::emit(std::move(error)))); }

// Works in a fixed order: check the remote, choose the directory, clear an old store, create the
// new one, then record it as the default. The global config comes last, so a failure before that
// step leaves it unchanged.
rt::Task<Out> create_body(const DravSharedStoreCreateArgs& args) {
  std::string remote_url(iface::string_view(args.remote_url));
  // Drops one trailing slash, so that "host/repo/" and "host/repo" give the same directory name
  // and the same config key. Only one is dropped: "host/repo//" still ends in a slash.
  if (!remote_url.empty() && remote_url.back() == '/') remote_url.pop_back();
  const std::string base(iface::string_view(args.path));
  const drav_globals_t& globals = iface::execution_context()->options();
  // Offline skips this check, so a store can be created without the remote answering. The
  // connection serves only as a test here; nothing later in the call uses it.
  if (globals.offline == 0) {
    auto connecting = drav_transport::connect(remote_url, std::string(iface::string_view(globals.identity)),
                                              drav_base::Context{}, globals.connect_setting);
    auto connected = co_await std::move(connecting);
    if (!connected) {
      co_return failed(SharedStoreError::internal_with_context(std::move(connected).error(),
                                                               "Failed to connect to remote URL " + remote_url));
    }
  }
  // A remote whose directory name would leave the base is refused before anything is removed.
  auto subdir = ss::checked_subdir_for_remote(remote_url);
  if (!subdir) co_return failed(std::move(subdir).error());
  fs::path dir;
  if (!base.empty()) {
    dir = fs::path(base) / subdir.value();
  } else {
    // With no base path given, the suggested path is taken whole and the checked subdirectory is
    // not appended to it.
    auto suggested = global::GlobalConfig::suggested_path_for_remote_url(remote_url);
    if (!suggested) {
      co_return failed(SharedStoreError::internal_with_context(std::move(suggested).error(),
                                                               "failed to make default shared store path"));
    }
    dir = suggested.value();
  }
  // Two paths matter from here on: store is what gets created, while dir, its parent, is what the
  // config records. With base "/data" and subdirectory "r", the store is "/data/r/shared_store"
  // and the config entry is "/data/r".
  const fs::path store = dir / "shared_store";
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at this path counts as an existing
  // store too. The error_code overload does not throw on a failed lookup; such a lookup counts as
  // nothing found.
  if (fs::exists(fs::symlink_status(store, ec))) {
    if (globals.force == 0) co_return failed(SharedStoreError::internal("Found existing shared store at " + store.string()));
    // Deleting a large tree can take long, so it runs on the blocking pool instead of holding up
    // the runtime. The lambda has its own copy of the path and hands an error back as text.
    // remove_all removes a symbolic link itself, not what it points to.
    auto removing = drav_revision::util::fs::on_blocking_pool(
        [store]() -> Result<void, std::string> {
          std::error_code error;
          fs::remove_all(store, error);
          if (error) return Err(error.message());
          return {};
        },
        Result<void, std::string>(Err(std::string("background task failed"))));
    auto removed = co_await std::move(removing);
    if (!removed) {
      co_return failed(SharedStoreError::internal_with_context(StringError{removed.error()},
                                                               "removing shared store at " + store.string()));
    }
  }
  auto creating = ss::create_shared_store_at(store, remote_url);
  auto created = co_await std::move(creating);
  if (!created) co_return failed(std::move(created).error());
  if (args.make_default != 0) {
    // The config comes back together with its lock, and both are moved into save below. The change
    // is thus made on the state read under the lock, and an early return lets go of both. A
    // failure from here on leaves the new store on disk, without a saved default.
    auto locking = global::GlobalConfig::load_locked();
    auto locked = co_await std::move(locking);
    if (!locked) co_return failed(SharedStoreError::internal_with_context(std::move(locked).error(), "loading global config"));
    if (!drav_revision::util::encoding::is_valid_utf8(dir.string())) co_return failed(SharedStoreError::internal("bad path"));
    // Records dir and not store, because info_body appends "shared_store" itself when it finds no
    // store in the recorded directory.
    auto set = locked.value().config.set_default_path_for_remote_url(remote_url, dir);
    if (!set) {
      co_return failed(SharedStoreError::internal_with_context(std::move(set).error(), "setting default shared store path"));
    }
    auto saving = global::GlobalConfig::save(std::move(locked.value().config), std::move(locked.value().lock));
    auto saved = co_await std::move(saving);
    if (!saved) co_return failed(SharedStoreError::internal_with_context(std::move(saved).error(), "saving global config"));
  }
  co_return Out();
}

// Builds three parallel arrays in which index i describes the same remote, so each pass of the
// loop must push exactly one element to each. With no stores configured, the event is still sent,
// with empty arrays. It only reads the config and so takes no lock.
rt::Task<Out> info_body(const DravSharedStoreInfoArgs&) {
  auto loading = global::GlobalConfig::load();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return failed(SharedStoreError::internal_with_context(std::move(loaded).error(), "loading global config"));
  std::vector<DravString> urls, paths;
  std::vector<std::uint8_t> exists;
  for (const auto& [url, entry] : loaded.value().default_shared_stores) {
    urls.push_back(iface::string_from(url));
    auto found = ss::find_existing_shared_store_in_dir(fs::path(entry.path_to_store));
    // When no store is found, the path where one would be expected is reported, with exists set to
    // 0, so the entry is not dropped from the list.
    const fs::path path = found ? found.value() : fs::path(entry.path_to_store) / "shared_store";
    paths.push_back(iface::string_from(path.string()));
    exists.push_back(found ? 1 : 0);
  }
  DravSharedStoreInfoEventData data{};
  // The setting is optional. Comparing with true makes an unset value and a stored false both come
  // out as 0.
  data.use_automatically = loaded.value().use_shared_store_automatically == true ? 1 : 0;
  data.remote_urls = iface::array_from_vec<DravStringArray>(std::move(urls));
  data.paths = iface::array_from_vec<DravStringArray>(std::move(paths));
  data.exists = iface::array_from_vec<DravBoolArray>(std::move(exists));
  iface::send_event(iface::Event::make(DRAV_EVENT_SHARED_STORE_INFO, data));
  co_return Out();
}

// Changes one setting under the config lock, which is held from the load until save takes it over,
// as in create_body.
rt::Task<Out> set_use_automatically_body(const DravSharedStoreSetUseAutomaticallyArgs& args) {
  auto locking = global::GlobalConfig::load_locked();
  auto locked = co_await std::move(locking);
  if (!locked) co_return failed(SharedStoreError::internal_with_context(std::move(locked).error(), "loading global config"));
  if (args.enabled != 0) {
    locked.value().config.use_shared_store_automatically = true;
  } else {
    // Switching off removes the setting instead of storing false; info_body reports 0 either way.
    locked.value().config.use_shared_store_automatically.reset();
  }
  auto saving = global::GlobalConfig::save(std::move(locked.value().config), std::move(locked.value().lock));
  auto saved = co_await std::move(saving);
  if (!saved) co_return failed(SharedStoreError::internal_with_context(std::move(saved).error(), "saving global config"));
  co_return Out();
}

}  // namespace

rt::Task<std::uint32_t> create_local(CallInput<DravSharedStoreCreateArgs> input) {
  return call::no_repository_call<calls::SharedStoreCreateCall>(std::move(input), &create_body);
}
rt::Task<std::uint32_t> info_local(CallInput<DravSharedStoreInfoArgs> input) {
  return call::no_repository_call<calls::SharedStoreInfoCall>(std::move(input), &info_body);
}
rt::Task<std::uint32_t> set_use_automatically_local(CallInput<DravSharedStoreSetUseAutomaticallyArgs> input) {
  return call::no_repository_call<calls::SharedStoreSetUseAutomaticallyCall>(std::move(input),
                                                                            &set_use_automatically_body);
}

}  // namespace drav::shared_store
