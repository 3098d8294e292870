// Many threads on shared storage handles: 8 threads each make a long run of mixed calls
// (puts, whole and streamed gets, metadata queries, flushes, invalid items) on two handles,
// and every result is checked against what the thread itself stored. The number of calls per
// thread is DRAV_STORAGE_STRESS_CALLS (10,000 unless set).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "storage_test_support.h"

namespace {

using namespace storage_test;

// Text that does not begin with a number parses to 0, and the threads then make no calls at all.
std::size_t calls_per_thread() {
  const char* n = std::getenv("DRAV_STORAGE_STRESS_CALLS");
  return n ? std::strtoull(n, nullptr, 10) : 10000;
}

// What a thread remembers of a put: the bytes a later get must return, and the address and
// partition needed to ask for them.
struct Stored {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> address;
  DravPartition partition;
};

TEST(StorageStress, ThreadsShareHandles) {
  const std::uint64_t handles[2] = {open_in_memory(), open_in_memory()};
  ASSERT_NE(handles[0], 0u);
  ASSERT_NE(handles[1], 0u);
  const std::size_t calls = calls_per_thread();
  std::atomic<std::size_t> failures{0};
  // One slot per thread, sized before the threads start, so each thread writes its own slot
  // without a lock.
  std::vector<std::string> first_failure(8);
  auto fail = [&](int thread, const std::string& what) {
    // The count goes up on every failure, but a thread's slot keeps only its first message.
    if (failures.fetch_add(1) == 0 || first_failure[static_cast<std::size_t>(thread)].empty())
      first_failure[static_cast<std::size_t>(thread)] = what;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop changes it. The rest is captured by reference, which holds
    // because the threads are joined before these locals go away.
    threads.emplace_back([&, t] {
      // A fixed seed per thread (1 for thread 0, 7920 for thread 1) repeats the same draws on each
      // run, so mainly the interleaving of the threads varies.
      std::mt19937 random(static_cast<std::uint32_t>(t) * 7919u + 1);
      // One list per handle, because an item is asked for only through the handle that stored it.
      std::vector<Stored> mine[2];
      const DravPartition part = partition(static_cast<std::uint8_t>(10 + t));
      // The failure count is shared, so 20 failures in total stop all the threads, each after the
      // call it is in.
      for (std::size_t i = 0; i < calls && failures.load() < 20; ++i) {
        const int h = static_cast<int>(random() % 2);
        const std::uint64_t handle = handles[h];
        const std::uint32_t choice = random() % 10;
        drav_globals_t globals{};
        // Any choice becomes a put while this handle's list is empty, so the `% mine[h].size()`
        // further down never divides by zero.
        if (choice < 4 || mine[h].empty()) {
          // Put one item, sometimes beside an invalid one.
          Stored s;
          // From 1 to 3000 bytes, never empty. The seed mixes thread and call: thread 2 at call 5
          // uses 2000011.
          s.bytes = content(1 + random() % 3000, static_cast<std::uint32_t>(t * 1000003 + i));
          s.partition = part;
          std::vector<DravStoragePutItem> items(1);
          items[0] = DravStoragePutItem{};
          items[0].id = i;
          items[0].partition = part;
          // The item only points into `s.bytes`, so `s` is moved into the list after the put has
          // returned.
          items[0].data = s.bytes.data();
          items[0].data_len = s.bytes.size();
          const bool with_invalid = choice == 3;
          if (with_invalid) {
            items.push_back(items[0]);
            items[1].id = i + 1;
            // The second item copies the first except for its id and a zeroed partition, which
            // must be refused without spoiling the first.
            items[1].partition = DravPartition{};
          }
          Recorder r;
          DravStoragePutArgs args{};
          args.handle.handle_id = handle;
          args.items = DravStoragePutItemArray{items.data(), items.size()};
          const std::uint32_t status = drav_storage_put(&globals, &args, r.data(), &Recorder::callback);
          const auto results = r.of(DRAV_EVENT_STORAGE_PUT);
          // One refused item makes the whole call return 1, yet every item still gets a result:
          // two results with status 1, or one with status 0.
          if (status != (with_invalid ? 1u : 0u) || results.size() != items.size()) {
            fail(t, "put status " + std::to_string(status) + " " + r.error());
            continue;
          }
          for (const auto& result : results) {
            // Results are matched by id, so the test assumes nothing about their order.
            if (result.id == i) {
              if (result.code != 0) fail(t, "put code " + std::to_string(result.code));
              s.address = result.address;
            } else if (result.code != 1) {
              fail(t, "invalid put code " + std::to_string(result.code));
            }
          }
          if (!s.address.empty()) mine[h].push_back(std::move(s));
        } else if (choice < 8) {
          // Get one of this thread's items back, whole or streamed.
          const Stored& s = mine[h][random() % mine[h].size()];
          DravStorageGetItem item{};
          item.id = i;
          item.partition = s.partition;
          std::memcpy(item.address.bytes, s.address.data(), 48);
          // Choices 5 and 7 stream, 4 and 6 get the item whole; both forms go through the same
          // checks.
          item.streaming = choice % 2;
          Recorder r;
          DravStorageGetArgs args{};
          args.handle.handle_id = handle;
          args.items = DravStorageGetItemArray{&item, 1};
          const std::uint32_t status = drav_storage_get(&globals, &args, r.data(), &Recorder::callback);
          std::vector<std::uint8_t> joined;
          for (const auto& chunk : r.of(DRAV_EVENT_STORAGE_GET_DATA)) {
            // A chunk must start where the joined bytes end, so a gap, overlap or swap is caught:
            // chunks of 1000 and 500 bytes need offsets 0 and 1000.
            if (chunk.number != joined.size()) fail(t, "chunk offset");
            joined.insert(joined.end(), chunk.data.begin(), chunk.data.end());
          }
          const auto sizes = r.of(DRAV_EVENT_STORAGE_GET_SIZE);
          if (status != 0 || joined != s.bytes || sizes.size() != 1 || sizes[0].number != s.bytes.size()) {
            fail(t, "get status " + std::to_string(status) + " " + r.error());
          }
        } else if (choice == 8) {
          // The metadata of one stored item and of one the other handle holds (never here).
          const Stored& s = mine[h][random() % mine[h].size()];
          DravStorageGetMetadataItem item{};
          item.id = i;
          item.partition = s.partition;
          std::memcpy(item.address.bytes, s.address.data(), 48);
          Recorder r;
          DravStorageGetMetadataArgs args{};
          args.handle.handle_id = handle;
          args.items = DravStorageGetMetadataItemArray{&item, 1};
          const std::uint32_t status = drav_storage_get_metadata(&globals, &args, r.data(), &Recorder::callback);
          const auto events = r.of(DRAV_EVENT_STORAGE_METADATA);
          // Exactly one event is expected, and its content size must equal the length of the bytes
          // put.
          if (status != 0 || events.size() != 1 || events[0].fragment.size_content != s.bytes.size()) {
            fail(t, "metadata status " + std::to_string(status) + " " + r.error());
          }
        } else {
          Recorder r;
          // Choice 9 flushes a handle while other threads may be in the middle of puts and gets on
          // it.
          DravStorageFlushArgs args{};
          args.handle.handle_id = handle;
          if (drav_storage_flush(&globals, &args, r.data(), &Recorder::callback) != 0) fail(t, "flush " + r.error());
        }
      }
    });
  }
  // The joins come first, so that the messages are read and the handles closed only when no thread
  // uses them.
  for (auto& thread : threads) thread.join();
  std::string report;
  for (const auto& f : first_failure)
    if (!f.empty()) report += f + "; ";
  EXPECT_EQ(failures.load(), 0u) << report;
  EXPECT_EQ(close_handle(handles[0]), 0u);
  EXPECT_EQ(close_handle(handles[1]), 0u);
}

}  // namespace
