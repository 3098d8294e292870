/*
 * Turns the events of a storage call into plain values that a test can inspect afterwards, and
 * builds the inputs of such calls. A test passes `data()` and `callback` of a `Recorder` to the
 * call; the callback finds the recorder again from that number and files each event under one
 * mutex. Errors, the completion status and the end of events have their own fields, log events are
 * dropped, and the rest become `Item`s. Because the call holds only the recorder's address, the
 * recorder must outlive every event.
 */
#pragma once
// Storage-handle calls through drav.h: a recorder of their events as the caller sees them,
// and small builders of items.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "drav.h"

namespace storage_test {

// One flat record for all kinds: a field that the event's kind does not fill keeps its default,
// and the meaning of `number` depends on `kind`.
struct Item {
  std::uint32_t kind = 0;
  std::uint64_t id = 0;
  std::int64_t code = 0;
  std::vector<std::uint8_t> address;  // 48 bytes
  std::uint64_t number = 0;           // 191 handle, 193 size, 194 offset
  std::vector<std::uint8_t> data;     // 194 chunk
  DravStorageFragment fragment{};     // 196
  std::uint8_t flags[4] = {};         // 198 local_done, remote_done, local_skipped, remote_skipped; 199 skipped
};

class Recorder {
 public:
  static void callback(const DravEvent* event, std::uint64_t user_data) {
    reinterpret_cast<Recorder*>(user_data)->take(*event);
  }
  std::uint64_t data() { return reinterpret_cast<std::uint64_t>(this); }

  // Returns copies in order of arrival, so the caller can walk them without the lock while more
  // events come in.
  std::vector<Item> of(std::uint32_t kind) {
    std::lock_guard lock(mu_);
    std::vector<Item> out;
    for (auto& e : items_)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  std::vector<std::pair<std::int32_t, std::string>> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  // The latest message, or an empty string without errors. It takes no lock itself: `errors()`
  // locks `mu_`, which is not recursive.
  std::string error() {
    auto all = errors();
    return all.empty() ? std::string() : all.back().second;
  }
  std::vector<std::uint32_t> kinds() {
    std::lock_guard lock(mu_);
    return kinds_;
  }
  // For the _async forms: waits for the end of events (no timing assumption: the deadline
  // only stops a test that would otherwise hang).
  bool wait_end(std::chrono::seconds deadline = std::chrono::seconds(120)) {
    std::unique_lock lock(mu_);
    // The predicate covers an end that came before the wait as well as spurious wakeups; the
    // result is false if the deadline passes first.
    return cv_.wait_for(lock, deadline, [&] { return ended_; });
  }
  std::uint32_t status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::uint64_t handle() {
    auto opened = of(DRAV_EVENT_STORAGE_OPEN);
    return opened.empty() ? 0 : opened.back().number;
  }

 private:
  void take(const DravEvent& event) {
    std::lock_guard lock(mu_);
    if (event.kind == DRAV_EVENT_LOG) return;
    // Errors, completion and end are listed here too, although they return below without becoming
    // items, so `of()` finds nothing for those kinds.
    kinds_.push_back(event.kind);
    const auto& d = event.data;
    Item item;
    item.kind = event.kind;
    switch (event.kind) {
      case DRAV_EVENT_ERROR:
        errors_.emplace_back(d.error.code, std::string(d.error.message.ptr ? d.error.message.ptr : "",
                                                       d.error.message.len));
        return;
      case DRAV_EVENT_COMPLETION: status_ = d.completion.status; return;
      case DRAV_EVENT_END:
        // Set under the lock before the notify, so a waiter either sees the flag or is woken.
        ended_ = true;
        cv_.notify_all();
        return;
      case DRAV_EVENT_STORAGE_OPEN: item.number = d.storage_open.handle_id; break;
      case DRAV_EVENT_STORAGE_PUT:
      case DRAV_EVENT_STORAGE_GET:
        item.id = d.storage_result.id;
        item.code = d.storage_result.code;
        item.address.assign(d.storage_result.address, d.storage_result.address + 48);
        break;
      case DRAV_EVENT_STORAGE_GET_SIZE:
        item.id = d.storage_get_size.id;
        item.address.assign(d.storage_get_size.address, d.storage_get_size.address + 48);
        item.number = d.storage_get_size.size;
        break;
      case DRAV_EVENT_STORAGE_GET_DATA:
        item.id = d.storage_get_data.id;
        item.number = d.storage_get_data.offset;
        // The bytes are copied so that they outlast the callback; an empty chunk leaves `data`
        // empty and its pointer unread.
        if (d.storage_get_data.len != 0) item.data.assign(d.storage_get_data.data, d.storage_get_data.data + d.storage_get_data.len);
        // This code is made here, not sent by the call: -1 marks a null data pointer, which tells
        // it from an empty chunk with a valid pointer.
        item.code = d.storage_get_data.data == nullptr ? -1 : 0;
        break;
      case DRAV_EVENT_STORAGE_METADATA:
        item.id = d.storage_metadata.id;
        item.code = d.storage_metadata.code;
        item.address.assign(d.storage_metadata.address, d.storage_metadata.address + 48);
        item.fragment = d.storage_metadata.fragment;
        break;
      case DRAV_EVENT_STORAGE_COPY:
        item.id = d.storage_copy.id;
        item.code = d.storage_copy.code;
        item.address.assign(d.storage_copy.address, d.storage_copy.address + 48);
        break;
      case DRAV_EVENT_STORAGE_OBLITERATE:
        item.id = d.storage_obliterate.id;
        item.code = d.storage_obliterate.code;
        item.address.assign(d.storage_obliterate.address, d.storage_obliterate.address + 48);
        item.flags[0] = d.storage_obliterate.local_done;
        item.flags[1] = d.storage_obliterate.remote_done;
        item.flags[2] = d.storage_obliterate.local_skipped;
        item.flags[3] = d.storage_obliterate.remote_skipped;
        break;
      case DRAV_EVENT_STORAGE_UPLOAD:
        item.id = d.storage_upload.id;
        item.code = d.storage_upload.code;
        item.address.assign(d.storage_upload.address, d.storage_upload.address + 48);
        item.flags[0] = d.storage_upload.skipped;
        break;
      // A kind without a case still yields an item with just its kind, so it can be counted
      // through `of()`.
      default: break;
    }
    items_.push_back(std::move(item));
  }

  // Guards all the fields below, since events may arrive on another thread than the one reading.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;
  std::vector<std::pair<std::int32_t, std::string>> errors_;
  std::vector<std::uint32_t> kinds_;
  // Stays 99 until a completion event arrives, so a missing completion does not look like status
  // 0.
  std::uint32_t status_ = 99;
  bool ended_ = false;
};

// Borrows the characters of `s`, which must live as long as the result is used; a temporary would
// leave it dangling.
inline DravString str(const std::string& s) { return DravString{s.data(), s.size()}; }

inline DravPartition partition(std::uint8_t n) {
  DravPartition p{};
  p.bytes[0] = n;
  // A fixed non-zero byte keeps even `partition(0)` different from a zeroed partition.
  p.bytes[15] = 0x5a;
  return p;
}
inline DravContext context(std::uint8_t n) {
  DravContext c{};
  c.bytes[0] = n;
  return c;
}
inline DravAddress address(const std::vector<std::uint8_t>& bytes) {
  DravAddress a{};
  // Reads 48 bytes whatever the vector's size, so the caller must pass at least that many.
  std::memcpy(a.bytes, bytes.data(), 48);
  return a;
}

// A handle in memory; 0 when open failed.
inline std::uint64_t open_in_memory(const drav_globals_t& globals = drav_globals_t{}) {
  Recorder r;
  DravStorageOpenArgs args{};
  args.in_memory = 1;
  if (drav_storage_open(&globals, &args, r.data(), &Recorder::callback) != 0) return 0;
  // The handle comes from the open event, not from the return value, and is also 0 if no such
  // event arrived.
  return r.handle();
}

inline std::uint32_t close_handle(std::uint64_t handle) {
  Recorder r;
  drav_globals_t globals{};
  DravStorageCloseArgs args{};
  args.handle.handle_id = handle;
  return drav_storage_close(&globals, &args, r.data(), &Recorder::callback);
}

// Content of a given size, different for every seed.
inline std::vector<std::uint8_t> content(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  // The +1 keeps seed 0 from starting at `x` = 0, a state the shifts and xors below would never
  // leave.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * (seed + 1);
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Keeps the low byte of each step, so equal seeds give equal bytes and a shorter content is a
    // prefix of a longer one.
    out[i] = static_cast<std::uint8_t>(x);
  }
  return out;
}

}  // namespace storage_test
