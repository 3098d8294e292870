// Obliterate: objects removed for good from the local store and, through the remote's
// administrative service, from the remote, both sides at once. An object already absent
// counts as removed, so the call can be repeated.
#include "drav_calls/call_defs.h"
#include "drav_storage/maintenance/store_maintenance.h"
#include "storage/call.h"

namespace drav::storage {

namespace iface = drav_revision::interface;
namespace k = drav_base::error;
using call_delegation::CallInput;

namespace {

// The outcome of one side: 1 to 4 a failure with that code, 5 done, 6 skipped.
constexpr std::int32_t side_done = 5, side_skipped = 6;

// Removes the object from the local store and reports one outcome number. A missing address is
// folded into side_done here, so obliterate_item does not see it as a failure.
rt::Task<std::int32_t> local_side(StoreRef store, drav_base::Context partition, drav_base::Address address,
                                  EffectiveFlags flags) {
  if (flags.remote_only) co_return side_skipped;
  // A store that has no maintenance part cannot remove anything. That is reported as a failure,
  // not as a skip, so the item as a whole fails.
  if (!store->immutable->maintenance) co_return code_failed;
  drav_storage::maintenance::ObliterateCounts counts;
  auto removed = store->immutable->maintenance->obliterate(partition, address, counts);
  if (removed.ok() || removed.error().kind() == drav_storage::StoreError::Kind::AddressNotFound) co_return side_done;
  co_return code_of(removed.error());
}

// Counterpart of local_side for the remote. A handle without a remote counts as skipped, which
// lets an item finish as done on its local removal alone.
rt::Task<std::int32_t> remote_side(StoreRef store, drav_base::Context partition, drav_base::Address address,
                                   EffectiveFlags flags) {
  if (flags.local_only || !store->remote) co_return side_skipped;
  auto reaching = store->remote->admin(partition);
  auto admin = co_await std::move(reaching);
  if (!admin) co_return code_of(drav_storage::protocol_error_to_storage(std::move(admin).error(), address));
  auto removing = admin.value()->obliterate(address);
  auto removed = co_await std::move(removing);
  // Absence can show in two forms: as NotFound in the protocol error itself, or as AddressNotFound
  // once that error is converted to a storage error. Both end as side_done.
  if (removed || removed.error().get<k::NotFound>()) co_return side_done;
  auto as_storage = drav_storage::protocol_error_to_storage(std::move(removed).error(), address);
  if (as_storage.get<k::AddressNotFound>()) co_return side_done;
  // Only a slow-down keeps its own code after the removal was tried; other errors become
  // code_failed.
  if (as_storage.get<k::SlowDown>()) co_return code_slow_down;
  co_return code_failed;
}

rt::Task<std::int32_t> obliterate_item(DravStorageObliterateItem item, StoreRef store, EffectiveFlags flags) {
  const drav_base::Context partition = context_of(item.partition.bytes);
  const drav_base::Address address = address_of(item.address.bytes);
  DravStorageObliterateEventData data{};
  data.id = item.id;
  // A zero partition is refused before either side starts. The event then carries a zeroed
  // address, so the caller matches it by id.
  if (partition.is_zero()) {
    data.remote_skipped = 1;
    data.code = code_invalid;
    iface::send_event(iface::Event::make(DRAV_EVENT_STORAGE_OBLITERATE, data));
    co_return code_invalid;
  }
  // Both sides run at once; neither cancels the other.
  auto local = rt::runtime()->spawn(local_side(store, partition, address, flags));
  auto remote = rt::runtime()->spawn(remote_side(store, partition, address, flags));
  // Both outcomes start as failures, so a side whose task throws is counted as failed. Each await
  // has its own try, so a throw from the local side still lets the remote side be awaited.
  std::int32_t local_outcome = code_failed, remote_outcome = code_failed;
  try {
    local_outcome = co_await std::move(local);
  } catch (...) {
  }
  try {
    remote_outcome = co_await std::move(remote);
  } catch (...) {
  }
  std::int32_t code = code_done;
  // A local failure takes precedence over a remote one. With local 6 and remote 2 the code is 2;
  // with local 3 and remote 2 it is 3, and remote_done stays 0; with local 5 and remote 6 it stays
  // code_done.
  if (local_outcome >= 1 && local_outcome <= 4) {
    code = local_outcome;
  } else if (remote_outcome >= 1 && remote_outcome <= 4) {
    code = remote_outcome;
  }
  if (code == code_done) std::copy(item.address.bytes, item.address.bytes + 48, data.address);
  data.local_done = local_outcome == side_done;
  data.remote_done = remote_outcome == side_done;
  data.local_skipped = local_outcome == side_skipped;
  data.remote_skipped = remote_outcome == side_skipped;
  data.code = static_cast<std::uint32_t>(code);
  iface::send_event(iface::Event::make(DRAV_EVENT_STORAGE_OBLITERATE, data));
  co_return code;
}

rt::Task<CallResult> obliterate_body(const DravStorageObliterateArgs& args, StoreRef store) {
  return simple_items(args, std::move(store), "obliterate", &obliterate_item);
}

}  // namespace

rt::Task<std::uint32_t> obliterate_local(CallInput<DravStorageObliterateArgs> input) {
  return storage_call<calls::StorageObliterateCall>(std::move(input), &obliterate_body);
}

}  // namespace drav::storage
