// Get and get-file: stored content delivered to the caller as events (193 size, 194 chunks,
// 195 result), or written into a file (195 result).
#include <fcntl.h>
#include <unistd.h>

#include "drav_base/runtime/channel.h"
#include "drav_calls/call_defs.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/read/read_into_file.h"
#include "drav_storage/read/read_object.h"
#include "storage/call.h"

namespace drav::storage {

namespace iface = drav_revision::interface;
using call_delegation::CallInput;

namespace {

// A non-null pointer for the empty chunk; it is never read.
const std::uint8_t empty_chunk[1] = {0};

// Goes out before the first chunk, so the receiver knows the total size before any data arrives.
void send_size(std::uint64_t id, const drav_base::Address& address, std::uint64_t size) {
  DravStorageGetSizeEventData data{};
  data.id = id;
  put_address(data.address, address);
  data.size = size;
  iface::send_event(iface::Event::make(DRAV_EVENT_STORAGE_GET_SIZE, data));
}

void send_data(std::uint64_t id, const drav_base::Address& address, std::uint64_t offset,
               const drav_storage::SharedBytes& chunk) {
  DravStorageGetDataEventData data{};
  data.id = id;
  put_address(data.address, address);
  data.offset = offset;
  // An empty chunk may have no data pointer of its own, so the event points at the one-byte
  // placeholder, with a length of 0.
  data.data = chunk.empty() ? empty_chunk : chunk.data();
  data.len = chunk.size();
  auto event = iface::Event::make(DRAV_EVENT_STORAGE_GET_DATA, data);
  // The chunk travels with the event, so its bytes live until the callback has returned.
  event.keep_bytes(std::make_shared<drav_storage::SharedBytes>(chunk));
  iface::send_event(std::move(event));
}

void send_result(std::uint64_t id, std::int32_t code, const drav_base::Address& address) {
  DravStorageItemResultEventData data{};
  data.id = id;
  data.code = code;
  // On failure the address in the event stays all zero, so the receiver has to match the result by
  // id.
  if (code == code_done) put_address(data.address, address);
  iface::send_event(iface::Event::make(DRAV_EVENT_STORAGE_GET, data));
}

// How one item is to be read. Whenever the options have use_remote switched off here, the session
// is null.
struct ReadPlan {
  drav_storage::ReadOptions options;
  std::shared_ptr<drav_storage::StorageSession> session;
};

// Chooses where the item is read from. A local-only call, or a partition without a remote session,
// reads only the local store. With a session the default options apply, and remote-only switches
// the local store off.
ReadPlan read_plan(StoreInternal& store, EffectiveFlags flags, const drav_base::Context& partition, bool local_cache) {
  ReadPlan plan;
  plan.options = drav_storage::ReadOptions::defaults();
  if (flags.local_only) {
    plan.options.use_remote = false;
  } else if (auto session = store.remote_session_for(partition)) {
    plan.session = StoreInternal::for_pipeline(std::move(session));
    if (flags.remote_only) plan.options.use_local = false;
  } else {
    plan.options.use_remote = false;
  }
  // The item can only switch caching on; without its flag the default stays as it is.
  if (local_cache) plan.options.cache_local = true;
  return plan;
}

// Sends the events of one item in the order size, data, result. Each return path sends exactly one
// result, last of all, while a failed item may have sent no size or only part of its data before
// it.
rt::Task<std::int32_t> get_item(DravStorageGetItem item, StoreRef store, EffectiveFlags flags) {
  const drav_base::Context partition = context_of(item.partition.bytes);
  const drav_base::Address address = address_of(item.address.bytes);
  if (partition.is_zero()) {
    send_result(item.id, code_invalid, address);
    co_return code_invalid;
  }
  if (address.hash.is_zero()) {
    // The empty content: answered without touching a store.
    send_size(item.id, address, 0);
    send_data(item.id, address, 0, drav_storage::SharedBytes());
    send_result(item.id, code_done, address);
    co_return code_done;
  }
  ReadPlan plan = read_plan(*store, flags, partition, item.local_cache != 0);
  // Without streaming the whole content is read into memory and sent as one chunk at offset 0.
  if (item.streaming == 0) {
    auto reading = drav_storage::read::read(store->store(), partition, address, plan.options, plan.session);
    auto content = co_await std::move(reading);
    if (!content) {
      const std::int32_t code = code_of(content.error());
      send_result(item.id, code, address);
      co_return code;
    }
    send_size(item.id, address, content.value().size());
    send_data(item.id, address, 0, content.value());
    send_result(item.id, code_done, address);
    co_return code_done;
  }
  // Streaming: at most 256 chunks wait between the reader and the callback.
  auto [sender, receiver] = rt::bounded_channel<drav_storage::read::StreamItem>(256);
  drav_storage::Status<drav_storage::StorageError> started;
  {
    // The reader's task holds the sending end until the task itself is gone: it must go
    // before the queue is drained, or the queue never closes.
    auto starting = drav_storage::read::read_stream(store->store(), partition, address, plan.options, plan.session,
                                                    std::move(sender));
    started = co_await std::move(starting);
  }
  // Nothing has been sent for this item yet, so a failed start is reported by the result event
  // alone.
  if (!started.ok()) {
    const std::int32_t code = code_of(started.error());
    send_result(item.id, code, address);
    co_return code;
  }
  // The total size: the first fragment's content size is what the stream delivers in all.
  auto sizing = store->store()->query(partition, address, drav_storage::StoreMatch::MatchFull);
  // Stays empty when the local store cannot answer the query; the size then has to be counted from
  // the stream itself.
  std::optional<std::uint64_t> total;
  if (sizing) total = sizing.value().first.size_content;
  std::vector<drav_storage::SharedBytes> early;
  if (!total) {
    // Not held locally (fetched from the remote): count what arrives before reporting.
    std::uint64_t sum = 0;
    bool failed = false;
    // Holds all chunks in memory until the stream ends, so the channel's limit does not bound
    // memory on this path. Chunks of 100 and 50 bytes give a total of 150 and are then sent at
    // offsets 0 and 100.
    while (auto next = co_await receiver.recv()) {
      if (!*next) {
        failed = true;
        break;
      }
      sum += next->value().size();
      early.push_back(std::move(*next).value());
    }
    // An error while counting ends the item before its size or any data has been sent.
    if (failed) {
      send_result(item.id, code_failed, address);
      co_return code_failed;
    }
    total = sum;
  }
  send_size(item.id, address, *total);
  std::uint64_t offset = 0;
  bool broken = false;
  for (auto& chunk : early) {
    send_data(item.id, address, offset, chunk);
    offset += chunk.size();
  }
  // Passes chunks on as they arrive when the size was known beforehand. After the counting path
  // the channel is already closed and drained, so this loop ends at once.
  while (auto next = co_await receiver.recv()) {
    if (!*next) {
      broken = true;
      break;
    }
    send_data(item.id, address, offset, next->value());
    offset += next->value().size();
  }
  // A stream that ends short or runs over the announced size fails too, even though its chunks
  // have been delivered. The receiver can rely on the data only once the result carries code 0.
  if (broken || offset != *total) {
    send_result(item.id, code_failed, address);
    co_return code_failed;
  }
  send_result(item.id, code_done, address);
  co_return code_done;
}

// Each branch only sets the code, and the single exit below sends the result, so an item reports
// once whichever way it goes.
rt::Task<std::int32_t> get_file_item(DravStorageGetFileItem item, StoreRef store, EffectiveFlags flags) {
  const drav_base::Context partition = context_of(item.partition.bytes);
  const drav_base::Address address = address_of(item.address.bytes);
  const std::string path(iface::string_view(item.path));
  std::int32_t code = code_done;
  if (partition.is_zero() || path.empty()) {
    code = code_invalid;
  } else if (address.hash.is_zero()) {
    // The empty content: the file is created or emptied; its directory must exist.
    auto creating = drav_revision::util::fs::on_blocking_pool(
        [path]() {
          // O_TRUNC empties an existing file, and O_CREAT makes a missing file but no missing
          // directory. The umask narrows the 0666 mode, and O_CLOEXEC keeps the descriptor out of
          // programs started meanwhile.
          const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
          if (fd < 0) return false;
          ::close(fd);
          return true;
        },
        false);
    // The pool's answer is only true or false, so the reason for a failed open is not passed on.
    if (!co_await std::move(creating)) code = code_failed;
  } else {
    ReadPlan plan = read_plan(*store, flags, partition, item.local_cache != 0);
    auto reading = drav_storage::read::read_into_file(store->store(), partition, address, plan.options, plan.session,
                                                      path, ".dravtmp");
    auto written = co_await std::move(reading);
    if (!written) code = code_of(written.error());
  }
  send_result(item.id, code, address);
  co_return code;
}

// Returns the task of simple_items without being a coroutine itself. The args reference stays
// valid because storage_call_body owns the arguments and awaits this task before it ends.
rt::Task<CallResult> get_body(const DravStorageGetArgs& args, StoreRef store) {
  return simple_items(args, std::move(store), "get", &get_item);
}
rt::Task<CallResult> get_file_body(const DravStorageGetFileArgs& args, StoreRef store) {
  return simple_items(args, std::move(store), "get_file", &get_file_item);
}

}  // namespace

rt::Task<std::uint32_t> get_local(CallInput<DravStorageGetArgs> input) {
  return storage_call<calls::StorageGetCall>(std::move(input), &get_body);
}
rt::Task<std::uint32_t> get_file_local(CallInput<DravStorageGetFileArgs> input) {
  return storage_call<calls::StorageGetFileCall>(std::move(input), &get_file_body);
}

}  // namespace drav::storage
