// Copy: an object made available under another partition and context. With a remote the
// remote copies it and the local store mirrors the copy as durable; without one (or on
// local-only calls) the local store copies it itself.
#include <set>

#include "drav_base/log/log.h"
#include "drav_calls/call_defs.h"
#include "drav_storage/read/load_fragment.h"
#include "storage/call.h"

namespace drav::storage {

namespace iface = drav_revision::interface;
namespace k = drav_base::error;
using call_delegation::CallInput;

namespace {

// What one item reports back to copy_body. The two fields are independent: code_done together with
// mirror_failed is a successful copy whose local mirror is missing.
struct CopyOutcome {
  std::int32_t code = code_done;
  bool mirror_failed = false;
};

// Sends the item's completion event. The address stays zero unless the copy succeeded. On success
// it is the source address, and the context of the new copy is given separately in target_context.
void emit_complete(const DravStorageCopyItem& item, std::int32_t code) {
  DravStorageCopyEventData data{};
  data.id = item.id;
  std::copy(item.source_partition.bytes, item.source_partition.bytes + 16, data.source_partition);
  std::copy(item.target_partition.bytes, item.target_partition.bytes + 16, data.target_partition);
  if (code == code_done) std::copy(item.source_address.bytes, item.source_address.bytes + 48, data.address);
  std::copy(item.target_context.bytes, item.target_context.bytes + 16, data.target_context);
  data.code = static_cast<std::uint32_t>(code);
  iface::send_event(iface::Event::make(DRAV_EVENT_STORAGE_COPY, data));
}

// After the remote holds the copy: the local store mirrors it as durable, unless the call is
// remote-only. A failed mirror is not the item's failure: the remote is authoritative.
CopyOutcome mirror_local_durable(const DravStorageCopyItem& item, StoreInternal& store, bool remote_only) {
  CopyOutcome out;
  if (!remote_only) {
    auto copied = store.store()->copy(context_of(item.source_partition.bytes), address_of(item.source_address.bytes),
                                      context_of(item.target_partition.bytes), context_of(item.target_context.bytes),
                                      true);
    // Only remembered for the count in copy_body; the item's code stays code_done.
    out.mirror_failed = !copied.ok();
  }
  // Sent after the mirror attempt, so when the mirror succeeds, the local copy is already in place
  // by the time the event goes out.
  emit_complete(item, code_done);
  return out;
}

// Takes the item and the store by value, because the task runs on after the loop that spawned it
// has moved to the next item. Each return path sends one completion event first, either directly
// or through mirror_local_durable; a new path must do the same.
rt::Task<CopyOutcome> copy_item(DravStorageCopyItem item, StoreRef store, EffectiveFlags flags) {
  const drav_base::Context source_partition = context_of(item.source_partition.bytes);
  const drav_base::Context target_partition = context_of(item.target_partition.bytes);
  const drav_base::Address source = address_of(item.source_address.bytes);
  const drav_base::Context target_context = context_of(item.target_context.bytes);
  // Refuses a zero partition and a copy onto itself. The same partition with another context is
  // allowed, and so is the same context in another partition.
  if (source_partition.is_zero() || target_partition.is_zero() ||
      (source_partition == target_partition && target_context == source.context)) {
    emit_complete(item, code_invalid);
    co_return CopyOutcome{code_invalid, false};
  }
  std::shared_ptr<drav_transport::StorageSession> session;
  // The session belongs to the target partition, where the copy is to be written. It stays null on
  // local-only calls, and a null session leads to the purely local copy below.
  if (!flags.local_only) session = store->remote_session_for(target_partition);
  if (!session) {
    // The last argument is false because no remote has taken this copy, so it must not be marked
    // durable; the mirror passes true.
    auto copied = store->store()->copy(source_partition, source, target_partition, target_context, false);
    const std::int32_t code = copied.ok() ? code_done : code_of(copied.error());
    emit_complete(item, code);
    co_return CopyOutcome{code, false};
  }
  // Collects a failure of either remote step, opening the session or copying, so that both go
  // through the same decision below.
  std::optional<drav_storage::ProtocolError> failure;
  auto opening = session->ensure();
  auto opened = co_await std::move(opening);
  if (!opened) {
    failure = std::move(opened).error();
  } else {
    auto copying = session->copy(source_partition, source, target_context);
    auto copied = co_await std::move(copying);
    if (!copied) failure = std::move(copied).error();
  }
  if (!failure) co_return mirror_local_durable(item, *store, flags.remote_only);
  // Only these two errors lead on to the upload. Any other, such as a slow-down, ends the item
  // with its own code.
  const bool unreadable = failure->get<k::NotAuthorized>() || failure->get<k::NotFound>();
  if (!unreadable) {
    const std::int32_t code = code_of(*failure);
    emit_complete(item, code);
    co_return CopyOutcome{code, false};
  }
  // A remote-only call may not fall back on the local object, so both errors end here as
  // code_not_found.
  if (flags.remote_only) {
    emit_complete(item, code_not_found);
    co_return CopyOutcome{code_not_found, false};
  }
  // The remote cannot read the source: the local object is uploaded instead, under the
  // address the remote copy would have made (source hash, target context), so that the
  // durable mirror that follows marks what the remote really holds.
  auto loading = drav_storage::read::load_fragment(store->store(), source_partition, source,
                                                   drav_storage::ReadOptions::defaults(), nullptr);
  auto loaded = co_await std::move(loading);
  // The local store is the last source left, so an object missing here as well ends the item with
  // code_not_found.
  if (!loaded) {
    const std::int32_t code = code_of(loaded.error());
    emit_complete(item, code);
    co_return CopyOutcome{code, false};
  }
  // std::move is only a cast here, and just the second member is taken from the pair. The first
  // stays intact whichever argument is evaluated first.
  auto putting = session->put(drav_base::Address{source.hash, target_context}, loaded.value().first,
                              std::move(loaded).value().second);
  auto put = co_await std::move(putting);
  if (!put) {
    const std::int32_t code = code_of(put.error());
    emit_complete(item, code);
    co_return CopyOutcome{code, false};
  }
  co_return mirror_local_durable(item, *store, flags.remote_only);
}

// Follows the same steps as simple_items but has its own task loop, because its tasks return a
// CopyOutcome and the mirror failures have to be counted.
rt::Task<CallResult> copy_body(const DravStorageCopyArgs& args, StoreRef store) {
  auto items = items_of(args.items);
  if (items.empty()) co_return CallResult();
  auto flags = store->effective_flags(iface::execution_context()->options());
  if (!flags) co_return CallResult(drav_base::Err(invalid(flags.error())));
  // Asks for access to the source partitions before any item starts. The set makes sure each is
  // asked for once: items A to B, A to C and B to B ask only for A. Zero partitions are skipped,
  // since copy_item refuses them.
  if (store->remote && !flags.value().local_only) {
    std::set<drav_base::Context> partitions;
    for (const auto& item : items) {
      const drav_base::Context source = context_of(item.source_partition.bytes);
      if (!source.is_zero() && source != context_of(item.target_partition.bytes)) partitions.insert(source);
    }
    for (const auto& partition : partitions) co_await store->remote->ensure_authorized(partition);
  }
  rt::JoinSet<CopyOutcome> tasks;
  // All tasks are started before the first is joined, so the codes are collected in the order the
  // tasks finish, not in item order.
  for (const auto& item : items) tasks.spawn(copy_item(item, store, flags.value()));
  std::vector<std::int32_t> codes;
  std::size_t mirror_failures = 0;
  while (auto finished = co_await tasks.join_next()) {
    try {
      CopyOutcome outcome = finished->get();
      codes.push_back(outcome.code);
      if (outcome.mirror_failed) ++mirror_failures;
    } catch (...) {
      // A task that ended with an exception still adds a code, so it counts as a failed item in
      // the call's error.
      codes.push_back(code_failed);
    }
  }
  if (mirror_failures > 0) {
    DRAV_LOG_DEBUG("drav::storage::copy", "copy: " + std::to_string(mirror_failures) + "/" +
                                              std::to_string(items.size()) +
                                              " items had benign local-mirror failures (remote was authoritative)");
  }
  if (auto error = build_call_error(codes, items.size(), "copy")) co_return CallResult(drav_base::Err(std::move(*error)));
  co_return CallResult();
}

}  // namespace

rt::Task<std::uint32_t> copy_local(CallInput<DravStorageCopyArgs> input) {
  return storage_call<calls::StorageCopyCall>(std::move(input), &copy_body);
}

}  // namespace drav::storage
