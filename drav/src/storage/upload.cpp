// Upload: objects the local store holds, one stored fragment per item, sent to the handle's
// remote unless they are known to be there already.
#include "drav_calls/call_defs.h"
#include "drav_storage/limits/concurrency.h"
#include "drav_storage/read/load_fragment.h"
#include "drav_storage/write/store_fragment.h"
#include "storage/call.h"

namespace drav::storage {

namespace iface = drav_revision::interface;
using call_delegation::CallInput;

namespace {

// Both are tested against the flags of the stored fragment: the first, when set, ends the item as
// skipped; the second, when clear, ends it as not found.
constexpr std::uint32_t durable_mark = 0x40000;
constexpr std::uint32_t payload_bit = 0x100000;

// Each way out of upload_item passes through here once, so an item yields one event. The address
// is copied only on success, skipped items included.
void emit(const DravStorageUploadItem& item, std::int32_t code, bool skipped) {
  DravStorageUploadEventData data{};
  data.id = item.id;
  if (code == code_done) std::copy(item.address.bytes, item.address.bytes + 48, data.address);
  data.skipped = skipped ? 1 : 0;
  data.code = static_cast<std::uint32_t>(code);
  iface::send_event(iface::Event::make(DRAV_EVENT_STORAGE_UPLOAD, data));
}

// Rules out the items that need no transfer or cannot have one, then loads the fragment and stores
// it through a remote session. The flags go unnamed because upload_body has already refused
// local_only.
rt::Task<std::int32_t> upload_item(DravStorageUploadItem item, StoreRef store, EffectiveFlags) {
  const drav_base::Context partition = context_of(item.partition.bytes);
  const drav_base::Address address = address_of(item.address.bytes);
  if (partition.is_zero()) {
    emit(item, code_invalid, false);
    co_return code_invalid;
  }
  // Put gives a zero hash for empty content and writes nothing for it, so there is nothing to
  // send: done, and marked as skipped.
  if (address.hash.is_zero()) {
    emit(item, code_done, true);
    co_return code_done;
  }
  auto found = store->store()->query(partition, address, drav_storage::StoreMatch::MatchFull);
  // Only a full match will do. A failed query and a weaker match both end as code_not_found.
  if (!found || found.value().second != drav_storage::StoreMatch::MatchFull) {
    emit(item, code_not_found, false);
    co_return code_not_found;
  }
  const std::uint32_t flags = found.value().first.flags;
  // Tested before the payload bit, so a fragment with this mark is skipped even if its payload bit
  // is clear.
  if (flags & durable_mark) {
    emit(item, code_done, true);
    co_return code_done;
  }
  if (!(flags & payload_bit)) {
    emit(item, code_not_found, false);
    co_return code_not_found;
  }
  auto loading = drav_storage::read::load_fragment(store->store(), partition, address,
                                                   drav_storage::ReadOptions::defaults(), nullptr);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    const std::int32_t code = code_of(loaded.error());
    emit(item, code, false);
    co_return code;
  }
  auto session = StoreInternal::for_pipeline(store->remote_session_for(partition));
  // The permit is sized by the loaded payload, so the load must come first. It is then moved into
  // store_fragment together with the session.
  auto permitting = drav_storage::concurrency::acquire_fragment_memory_permit(loaded.value().second.size());
  auto permit = co_await std::move(permitting);
  auto storing = drav_storage::store_fragment(loaded.value().second, partition, address, loaded.value().first,
                                              std::move(permit), store->store(), std::move(session), nullptr, true);
  auto stored = co_await std::move(storing);
  const std::int32_t code = stored ? code_done : code_of(stored.error());
  emit(item, code, false);
  co_return code;
}

rt::Task<CallResult> upload_body(const DravStorageUploadArgs& args, StoreRef store) {
  // These refusals come before the empty-list rule: they hold for an empty list too.
  if (!store->remote) co_return CallResult(drav_base::Err(invalid("upload requires a handle opened with `remote_config`")));
  // The flags depend on the handle and on the options of the current call, so either one can rule
  // out an upload.
  auto flags = store->effective_flags(iface::execution_context()->options());
  if (!flags) co_return CallResult(drav_base::Err(invalid(flags.error())));
  if (flags.value().local_only) {
    co_return CallResult(drav_base::Err(invalid("upload incompatible with `offline`/`local` flag set on handle or call")));
  }
  auto items = items_of(args.items);
  // An empty list succeeds with a default result and starts no item tasks, but only on a handle
  // and call that could upload.
  if (items.empty()) co_return CallResult();
  auto running = run_item_tasks(std::move(items), std::move(store), flags.value(), "upload", &upload_item);
  co_return co_await std::move(running);
}

}  // namespace

rt::Task<std::uint32_t> upload_local(CallInput<DravStorageUploadArgs> input) {
  return storage_call<calls::StorageUploadCall>(std::move(input), &upload_body);
}

}  // namespace drav::storage
