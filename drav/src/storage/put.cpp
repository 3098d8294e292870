// Put and put-file: a caller's bytes or file stored as content, one result event (192) per
// item with the content's address.
#include <sys/stat.h>

#include "drav_calls/call_defs.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/write/write_content.h"
#include "storage/call.h"

namespace drav::storage {

namespace iface = drav_revision::interface;
using call_delegation::CallInput;

namespace {

// Sends the one event of an item. The address is filled in only on success; otherwise it stays
// zeroed and the caller has the id and the code to go by.
void send_result(std::uint32_t kind, std::uint64_t id, std::int32_t code, const drav_base::Address& address) {
  DravStorageItemResultEventData data{};
  data.id = id;
  data.code = code;
  if (code == code_done) put_address(data.address, address);
  iface::send_event(iface::Event::make(kind, data));
}

// Session and write options as put and put-file choose them.
drav_storage::WriteOptions write_options(std::uint8_t cache_on_fetch, std::uint64_t fixed_size_chunk) {
  drav_storage::WriteOptions options;
  // Zero means no fixed chunk size and keeps the default options. This assignment replaces the
  // whole options value, so keep_local is set after it.
  if (fixed_size_chunk != 0) options = drav_storage::WriteOptions::with_fixed_size_chunk(options, fixed_size_chunk);
  options.keep_local = cache_on_fetch != 0;
  return options;
}

std::shared_ptr<drav_storage::StorageSession> write_session(StoreInternal& store, bool remote_write, EffectiveFlags flags,
                                                            const drav_base::Context& partition) {
  // A null session makes the write local only. An item that asks for a remote write under
  // local_only is therefore still stored locally and is not refused, unlike an upload, which fails
  // as a whole under that flag.
  if (!remote_write || flags.local_only) return nullptr;
  return StoreInternal::for_pipeline(store.remote_session_for(partition));
}

// Checks the item, writes its bytes and leaves through a single exit, so one event is sent
// whichever branch was taken. The item is taken by value, so the coroutine keeps its own copy
// while it is suspended.
rt::Task<std::int32_t> put_item(DravStoragePutItem item, StoreRef store, EffectiveFlags flags) {
  const drav_base::Context partition = context_of(item.partition.bytes);
  const drav_base::Context context = context_of(item.context.bytes);
  // This address, a zero hash with the item's context, is also the result for empty content: with
  // data_len 0 no branch below runs, nothing is written and the code stays code_done. upload_item
  // accepts such an address as already done.
  drav_base::Address address{drav_base::Hash{}, context};
  std::int32_t code = code_done;
  if (partition.is_zero()) {
    code = code_invalid;
  } else if (item.data_len != 0 && item.data == nullptr) {
    // A null pointer is refused only together with a length; null with length 0 is valid empty
    // content.
    code = code_invalid;
  } else if (item.data_len != 0) {
    // The caller's buffer is read in place: it stays valid until the call has completed.
    drav_storage::SharedBytes content(nullptr, std::span<const std::uint8_t>(item.data, item.data_len));
    auto writing = drav_storage::write_content(write_options(item.cache_on_fetch, item.fixed_size_chunk), store->store(),
                                               std::move(content), partition, context,
                                               write_session(*store, item.remote_write != 0, flags, partition), nullptr);
    auto written = co_await std::move(writing);
    if (written) {
      address = written.value().first;
    } else {
      code = code_of(written.error());
    }
  }
  send_result(DRAV_EVENT_STORAGE_PUT, item.id, code, address);
  co_return code;
}

// Both missing and other lead to code_invalid in put_file_item; only regular goes on to the write.
enum class SourceKind { missing, regular, other };

// Same course as put_item, with a path in place of a buffer. The path is copied into a string
// first, and the lambda takes a further copy, because it runs on another thread.
rt::Task<std::int32_t> put_file_item(DravStoragePutFileItem item, StoreRef store, EffectiveFlags flags) {
  const drav_base::Context partition = context_of(item.partition.bytes);
  const drav_base::Context context = context_of(item.context.bytes);
  const std::string path(iface::string_view(item.path));
  drav_base::Address address{drav_base::Hash{}, context};
  std::int32_t code = code_done;
  if (partition.is_zero() || path.empty()) {
    code = code_invalid;
  } else {
    // The file's metadata, links followed, on the blocking pool.
    auto asking = drav_revision::util::fs::on_blocking_pool(
        [path]() -> std::pair<SourceKind, std::uint64_t> {
          struct stat st {};
          // Any failure of stat counts as missing, so a path that exists but cannot be reached is
          // treated the same way.
          if (::stat(path.c_str(), &st) != 0) return {SourceKind::missing, 0};
          if (!S_ISREG(st.st_mode)) return {SourceKind::other, 0};
          return {SourceKind::regular, static_cast<std::uint64_t>(st.st_size)};
        },
        std::pair<SourceKind, std::uint64_t>{SourceKind::missing, 0});
    const auto [kind, size] = co_await std::move(asking);
    // A directory, a device and a missing file all give code_invalid, not code_not_found.
    if (kind != SourceKind::regular) {
      code = code_invalid;
    } else if (size != 0) {
      // The size only tells an empty file from one with content and is not passed on;
      // write_from_file works from the path. An empty file ends as done with the zero hash, as
      // empty bytes do in put_item.
      auto writing = drav_storage::write_from_file(write_options(item.cache_on_fetch, item.fixed_size_chunk),
                                                   store->store(), path, partition, context,
                                                   write_session(*store, item.remote_write != 0, flags, partition),
                                                   nullptr);
      auto written = co_await std::move(writing);
      if (written) {
        address = written.value().first;
      } else {
        code = code_of(written.error());
      }
    }
  }
  // The event kind is the same as for put, so a caller that uses one callback for both tells the
  // results apart by id.
  send_result(DRAV_EVENT_STORAGE_PUT, item.id, code, address);
  co_return code;
}

rt::Task<CallResult> put_body(const DravStoragePutArgs& args, StoreRef store) {
  return simple_items(args, std::move(store), "put", &put_item);
}
rt::Task<CallResult> put_file_body(const DravStoragePutFileArgs& args, StoreRef store) {
  return simple_items(args, std::move(store), "put_file", &put_file_item);
}

}  // namespace

rt::Task<std::uint32_t> put_local(CallInput<DravStoragePutArgs> input) {
  return storage_call<calls::StoragePutCall>(std::move(input), &put_body);
}
rt::Task<std::uint32_t> put_file_local(CallInput<DravStoragePutFileArgs> input) {
  return storage_call<calls::StoragePutFileCall>(std::move(input), &put_file_body);
}

}  // namespace drav::storage
