// The metadata query: each object's stored record, asked of the local store first (in the
// call's own task, in item order) and of the remote only for what the local store lacks.
#include "drav_calls/call_defs.h"
#include "storage/call.h"

namespace drav::storage {

namespace iface = drav_revision::interface;
using call_delegation::CallInput;

namespace {

// Address and fragment are filled in only for code_done. With another code they stay zeroed by
// data{}, so the receiver has just the id and the code to go by.
void emit_complete(const DravStorageGetMetadataItem& item, const drav_storage::Fragment& fragment, std::int32_t code) {
  DravStorageGetMetadataEventData data{};
  data.id = item.id;
  if (code == code_done) {
    std::copy(item.address.bytes, item.address.bytes + 48, data.address);
    data.fragment = DravStorageFragment{fragment.flags, fragment.size_payload, fragment.size_content};
  }
  data.code = static_cast<std::uint32_t>(code);
  iface::send_event(iface::Event::make(DRAV_EVENT_STORAGE_METADATA, data));
}

// Session and item are taken by value because the task runs from the JoinSet and can outlive the
// loop iteration that spawned it. It sends the item's event itself and returns the code for the
// final tally.
rt::Task<std::int32_t> resolve_remote(std::shared_ptr<drav_transport::StorageSession> session,
                                      DravStorageGetMetadataItem item) {
  const drav_base::Address address = address_of(item.address.bytes);
  std::int32_t code = code_done;
  drav_storage::Fragment fragment{};
  auto opening = session->ensure();
  auto opened = co_await std::move(opening);
  if (!opened) {
    code = code_of(drav_storage::protocol_error_to_storage(std::move(opened).error(), address));
  } else {
    auto asking = session->get_metadata(address);
    auto answer = co_await std::move(asking);
    if (answer) {
      fragment = answer.value();
    } else {
      code = code_of(drav_storage::protocol_error_to_storage(std::move(answer).error(), address));
    }
  }
  emit_complete(item, fragment, code);
  co_return code;
}

// Each item ends in exactly one event and one code. With three items, a local hit, a zero
// partition and a local miss that has a remote, codes holds two entries after the loop and the
// third comes from the drain. Remote codes therefore follow the local ones, not the item order.
rt::Task<CallResult> get_metadata_body(const DravStorageGetMetadataArgs& args, StoreRef store) {
  auto items = items_of(args.items);
  // An empty list succeeds before the flags are looked at, so contradictory flags go unreported
  // here.
  if (items.empty()) co_return CallResult();
  auto flags = store->effective_flags(iface::execution_context()->options());
  if (!flags) co_return CallResult(drav_base::Err(invalid(flags.error())));
  std::vector<std::int32_t> codes;
  codes.reserve(items.size());
  rt::JoinSet<std::int32_t> remote;
  const drav_storage::Fragment none{};
  for (const DravStorageGetMetadataItem& item : items) {
    const drav_base::Context partition = context_of(item.partition.bytes);
    const drav_base::Address address = address_of(item.address.bytes);
    // Remote-only items skip the zero checks and the local query below.
    if (flags.value().remote_only) {
      if (auto session = store->remote_session_for(partition)) {
        remote.spawn(resolve_remote(std::move(session), item));
      } else {
        emit_complete(item, none, code_not_found);
        codes.push_back(code_not_found);
      }
      continue;
    }
    // Tested before the hash, so an item with both partition and hash zero is invalid, not done.
    if (partition.is_zero()) {
      emit_complete(item, none, code_invalid);
      codes.push_back(code_invalid);
      continue;
    }
    // A zero hash is answered as done with an empty fragment, and no store is asked.
    if (address.hash.is_zero()) {
      emit_complete(item, none, code_done);
      codes.push_back(code_done);
      continue;
    }
    // The query can also succeed with a weaker match. That is not accepted and falls through to
    // the remote, as AddressNotFound does.
    auto found = store->store()->query(partition, address, drav_storage::StoreMatch::MatchFull);
    if (found && found.value().second == drav_storage::StoreMatch::MatchFull) {
      emit_complete(item, found.value().first, code_done);
      codes.push_back(code_done);
      continue;
    }
    // Other local errors are final for the item; asking the remote would hide them.
    if (!found && found.error().kind() != drav_storage::StoreError::Kind::AddressNotFound) {
      const std::int32_t code = code_of(found.error());
      emit_complete(item, none, code);
      codes.push_back(code);
      continue;
    }
    // Not held exactly here: the remote is asked, when there is one to ask.
    std::shared_ptr<drav_transport::StorageSession> session;
    // Local-only leaves the session null, which ends as not found below.
    if (!flags.value().local_only) session = store->remote_session_for(partition);
    if (!session) {
      emit_complete(item, none, code_not_found);
      codes.push_back(code_not_found);
      continue;
    }
    remote.spawn(resolve_remote(std::move(session), item));
  }
  auto draining = drain_codes(remote);
  for (std::int32_t code : co_await std::move(draining)) codes.push_back(code);
  // The items' events have been sent by now, so an error here adds to them and replaces none.
  if (auto error = build_call_error(codes, items.size(), "get_metadata")) {
    co_return CallResult(drav_base::Err(std::move(*error)));
  }
  co_return CallResult();
}

}  // namespace

rt::Task<std::uint32_t> get_metadata_local(CallInput<DravStorageGetMetadataArgs> input) {
  return storage_call<calls::StorageGetMetadataCall>(std::move(input), &get_metadata_body);
}

}  // namespace drav::storage
