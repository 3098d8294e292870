// The storage-handle calls through drav.h: opening, flushing and closing handles, put and get
// of many items in one call where invalid items fail alone, files larger than the memory the
// pipeline may hold at once, handles in memory kept apart, the metadata query, local copies,
// obliteration, the refusals of upload and of contradicting flags, and _async forms whose
// records the caller frees as soon as the call returns.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "drav_test/temp_dir.h"
#include "storage_test_support.h"

namespace {

using namespace storage_test;
namespace fs = std::filesystem;

// The status starts at 99, which matches neither of the values 0 and 1 that tests compare it with.
struct PutOutcome {
  std::uint32_t status = 99;
  // Two events with one id would fall into one entry, so the items of a call need distinct ids.
  // Looking up an absent id with [] adds a default Item.
  std::map<std::uint64_t, Item> results;  // by id
  std::vector<std::pair<std::int32_t, std::string>> errors;
};

// Blocks until the call is done and then copies the recorder's results out, so the buffers behind
// the items need to live only that long. The globals default to all zeroes, which means no
// per-call flags.
PutOutcome put(std::uint64_t handle, const std::vector<DravStoragePutItem>& items, drav_globals_t globals = {}) {
  Recorder r;
  DravStoragePutArgs args{};
  args.handle.handle_id = handle;
  // An empty list goes in as a null pointer with length 0.
  args.items = DravStoragePutItemArray{items.empty() ? nullptr : items.data(), items.size()};
  PutOutcome out;
  out.status = drav_storage_put(&globals, &args, r.data(), &Recorder::callback);
  for (auto& e : r.of(DRAV_EVENT_STORAGE_PUT)) out.results[e.id] = e;
  out.errors = r.errors();
  return out;
}

// Stores a pointer to bytes, not a copy, so the vector must outlive the call that uses the item. A
// temporary will do when the item is built inside the put expression itself. The fixed context(7)
// is what the tests later find at byte 32 of the address.
DravStoragePutItem put_item(std::uint64_t id, const std::vector<std::uint8_t>& bytes, DravPartition p = partition(1)) {
  DravStoragePutItem item{};
  item.id = id;
  item.partition = p;
  item.context = context(7);
  item.data = bytes.data();
  item.data_len = bytes.size();
  return item;
}

// Every chunk of one item's get, joined, and its final code.
struct GetResult {
  // Stays -1 when no final event came for the item, which keeps that case apart from the codes 0,
  // 1 and 2 checked in the tests.
  std::int64_t code = -1;
  std::uint64_t size = 0;
  std::vector<std::uint8_t> bytes;
  bool contiguous = true;
  std::size_t chunks = 0;
};

// Collects the events kind by kind, so their order across kinds is lost here. A test that checks
// the order, or wants the error text, passes its own recorder in into and asks that afterwards.
std::map<std::uint64_t, GetResult> get(std::uint64_t handle, const std::vector<DravStorageGetItem>& items,
                                       std::uint32_t* status = nullptr, Recorder* into = nullptr) {
  Recorder own;
  Recorder& r = into ? *into : own;
  drav_globals_t globals{};
  DravStorageGetArgs args{};
  args.handle.handle_id = handle;
  args.items = DravStorageGetItemArray{items.data(), items.size()};
  const std::uint32_t s = drav_storage_get(&globals, &args, r.data(), &Recorder::callback);
  if (status) *status = s;
  std::map<std::uint64_t, GetResult> out;
  for (auto& e : r.of(DRAV_EVENT_STORAGE_GET_SIZE)) out[e.id].size = e.number;
  for (auto& e : r.of(DRAV_EVENT_STORAGE_GET_DATA)) {
    GetResult& g = out[e.id];
    // For a data event, number is the chunk's offset and must equal the count of bytes joined so
    // far. Chunks of 100 and 50 bytes need offsets 0 and 100; a second offset of 120 would clear
    // the flag, and nothing sets it again.
    if (e.number != g.bytes.size()) g.contiguous = false;
    g.bytes.insert(g.bytes.end(), e.data.begin(), e.data.end());
    ++g.chunks;
  }
  // An item that failed may have had no size or data event; [] then creates its entry here, with
  // size 0, no chunks and its code.
  for (auto& e : r.of(DRAV_EVENT_STORAGE_GET)) out[e.id].code = e.code;
  return out;
}

// The default partition is the one put_item uses, so a put and a get built with the defaults meet.
DravStorageGetItem get_item(std::uint64_t id, const std::vector<std::uint8_t>& address, bool streaming = false,
                            DravPartition p = partition(1)) {
  DravStorageGetItem item{};
  item.id = id;
  item.partition = p;
  item.address = storage_test::address(address);
  item.streaming = streaming ? 1 : 0;
  return item;
}

// Gives each test a fresh store in memory, so nothing stored by one test can be found by another.
class StorageCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = open_in_memory();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with handle 0.
    // TearDown still runs.
    ASSERT_NE(handle, 0u);
  }
  void TearDown() override { close_handle(handle); }
  std::uint64_t handle = 0;
};

TEST(StorageHandles, OpenRulesAndNumbers) {
  drav_test::TempDir dir("drav-storage-open");
  const std::string not_repo = dir.path().string();
  const std::string url = "grpc://127.0.0.1:1";
  struct Case {
    const char* what;
    std::string path;
    std::uint8_t in_memory, has_remote;
    std::string remote_url;
    std::uint8_t local, remote;
    std::string error;
  };
  // Each row must give exactly one error with exactly this text. The first row also lacks a remote
  // config and so breaks the second row's rule as well; its message shows that the contradiction
  // between local and remote is reported first.
  const std::vector<Case> cases = {
      {"local and remote", "", 1, 0, "", 1, 1,
       "invalid arguments: open with `globals.local=1` and `globals.remote=1` is not allowed; the bound state "
       "cannot be both local-only and remote-only"},
      {"remote without config", "", 1, 0, "", 0, 1,
       "invalid arguments: `globals.remote=1` requires `has_remote_config != 0`"},
      {"empty path on disk", "", 0, 0, "", 0, 0,
       "invalid arguments: `repository_path` non-empty requires `in_memory == 0`; `repository_path` empty requires "
       "`in_memory == 1`"},
      {"path in memory", not_repo, 1, 0, "", 0, 0,
       "invalid arguments: `repository_path` non-empty requires `in_memory == 0`; `repository_path` empty requires "
       "`in_memory == 1`"},
      {"not a repository", not_repo, 0, 0, "", 0, 0,
       "invalid arguments: no drav repository at " + not_repo + " (missing .drav)"},
      {"empty remote url", "", 1, 1, "", 0, 0,
       "invalid arguments: `remote_config.remote_url` must be non-empty when `has_remote_config != 0`"},
  };
  for (const Case& c : cases) {
    Recorder r;
    drav_globals_t globals{};
    globals.local = c.local;
    globals.remote = c.remote;
    DravStorageOpenArgs args{};
    args.repository_path = str(c.path);
    args.in_memory = c.in_memory;
    args.has_remote_config = c.has_remote;
    args.remote_config.remote_url = str(c.remote_url);
    EXPECT_EQ(drav_storage_open(&globals, &args, r.data(), &Recorder::callback), 1u) << c.what;
    // A refused open must not announce a handle, or a caller could go on with it.
    EXPECT_TRUE(r.of(DRAV_EVENT_STORAGE_OPEN).empty()) << c.what;
    ASSERT_EQ(r.errors().size(), 1u) << c.what;
    EXPECT_EQ(r.errors()[0], (std::pair<std::int32_t, std::string>{1, c.error})) << c.what;
  }
  // Numbers grow by one per open and are never reused after a close.
  const std::uint64_t first = open_in_memory();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(close_handle(first), 0u);
  // Opened after the first handle was closed, so a number handed out again would fail the next
  // check.
  const std::uint64_t second = open_in_memory();
  EXPECT_GT(second, first);
  // A remote is attached without connecting.
  Recorder r;
  drav_globals_t globals{};
  DravStorageOpenArgs args{};
  args.in_memory = 1;
  args.has_remote_config = 1;
  args.remote_config.remote_url = str(url);
  ASSERT_EQ(drav_storage_open(&globals, &args, r.data(), &Recorder::callback), 0u) << r.error();
  EXPECT_GT(r.handle(), second);
  EXPECT_EQ(close_handle(r.handle()), 0u);
  EXPECT_EQ(close_handle(second), 0u);
}

TEST(StorageHandles, CloseFlushAndClosedHandles) {
  const std::uint64_t handle = open_in_memory();
  ASSERT_NE(handle, 0u);
  {
    Recorder r;
    drav_globals_t globals{};
    DravStorageFlushArgs args{};
    args.handle.handle_id = handle;
    EXPECT_EQ(drav_storage_flush(&globals, &args, r.data(), &Recorder::callback), 0u) << r.error();
  }
  EXPECT_EQ(close_handle(handle), 0u);
  // One handle that was really closed, the number 0, and a number far above those handed out here.
  // The explicit 64-bit types give the list one element type and keep the shift by 60 in range.
  for (std::uint64_t stale : {handle, std::uint64_t{0}, std::uint64_t{1} << 60}) {
    Recorder closing;
    drav_globals_t globals{};
    DravStorageCloseArgs close_args{};
    close_args.handle.handle_id = stale;
    EXPECT_EQ(drav_storage_close(&globals, &close_args, closing.data(), &Recorder::callback), 1u);
    // The wording differs from the one the item calls give further down ("already closed" against
    // "has been closed"), and both are compared in full.
    EXPECT_EQ(closing.error(), "invalid arguments: storage handle is unknown or already closed");
    // Item calls and flush on it fail before any item, also with an empty list.
    const auto bytes = content(10, 1);
    auto outcome = put(stale, {put_item(1, bytes)});
    EXPECT_EQ(outcome.status, 1u);
    EXPECT_TRUE(outcome.results.empty());
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors[0], (std::pair<std::int32_t, std::string>{
                                     1, "invalid arguments: storage handle is unknown or has been closed"}));
    // An empty list on an open handle succeeds, so this failure shows that the handle is checked
    // before the length of the list.
    EXPECT_EQ(put(stale, {}).status, 1u);
    Recorder flushing;
    DravStorageFlushArgs flush_args{};
    flush_args.handle.handle_id = stale;
    EXPECT_EQ(drav_storage_flush(&globals, &flush_args, flushing.data(), &Recorder::callback), 1u);
  }
}

TEST_F(StorageCalls, ManyItemsWhereInvalidOnesFailAlone) {
  std::vector<std::vector<std::uint8_t>> blobs;
  // Sizes run from 1 byte at i = 0 to 1 + 63 * 997 = 62812 bytes at i = 63. None is empty, because
  // empty content would be answered with the zero hash.
  for (std::uint32_t i = 0; i < 64; ++i) blobs.push_back(content(1 + i * 997, i));
  std::vector<DravStoragePutItem> items;
  for (std::uint32_t i = 0; i < blobs.size(); ++i) items.push_back(put_item(i, blobs[i]));
  items[10].partition = DravPartition{};  // invalid: zero partition
  // The length stays at 1 + 20 * 997 = 19941. A null pointer is refused because of that length;
  // with length 0 it is accepted.
  items[20].data = nullptr;               // invalid: bytes promised, none given
  auto outcome = put(handle, items);
  EXPECT_EQ(outcome.status, 1u);
  // Failed items are answered too: 64 items give 64 results, and one error at the end sums up the
  // failures.
  ASSERT_EQ(outcome.results.size(), blobs.size());
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_EQ(outcome.errors[0], (std::pair<std::int32_t, std::string>{1, "invalid arguments: 2/64 put items failed"}));
  std::set<std::vector<std::uint8_t>> distinct;
  for (std::uint32_t i = 0; i < blobs.size(); ++i) {
    const Item& result = outcome.results[i];
    if (i == 10 || i == 20) {
      EXPECT_EQ(result.code, 1) << i;
      // A refused item gets 48 zero bytes, without even its context filled in. An empty but valid
      // item differs from this by its context bytes.
      EXPECT_EQ(result.address, std::vector<std::uint8_t>(48, 0)) << i;
      continue;
    }
    EXPECT_EQ(result.code, 0) << i;
    // The address ends with the item's context.
    EXPECT_EQ(result.address[32], 7) << i;
    distinct.insert(result.address);
  }
  // The 62 stored blobs must have 62 different addresses, so no two of them were taken for the
  // same content.
  EXPECT_EQ(distinct.size(), blobs.size() - 2);

  // Read back, half whole and half streamed, with one invalid and one unknown item among them.
  std::vector<DravStorageGetItem> gets;
  for (std::uint32_t i = 0; i < blobs.size(); ++i) {
    if (i == 10 || i == 20) continue;
    gets.push_back(get_item(i, outcome.results[i].address, i % 2 == 1));
  }
  // The address is one that was stored, so the zero partition is the sole reason to refuse this
  // item. The ids 1000 and 1001 lie outside 0 to 63 and cannot mix with the results of the blobs.
  gets.push_back(get_item(1000, outcome.results[1].address, false, DravPartition{}));
  auto unknown = outcome.results[1].address;
  // Flips the bits of the first hash byte and leaves the context alone: a well-formed address
  // under which nothing is stored.
  unknown[0] ^= 0xff;
  gets.push_back(get_item(1001, unknown));
  std::uint32_t status = 0;
  Recorder r;
  auto got = get(handle, gets, &status, &r);
  EXPECT_EQ(status, 1u);
  // The list holds 62 valid items and the two added ones, which makes 64 again.
  EXPECT_EQ(r.error(), "invalid arguments: 2/64 get items failed");
  for (std::uint32_t i = 0; i < blobs.size(); ++i) {
    if (i == 10 || i == 20) continue;
    EXPECT_EQ(got[i].code, 0) << i;
    EXPECT_EQ(got[i].size, blobs[i].size()) << i;
    EXPECT_TRUE(got[i].contiguous) << i;
    EXPECT_EQ(got[i].bytes, blobs[i]) << i;
  }
  EXPECT_EQ(got[1000].code, 1);
  EXPECT_EQ(got[1000].chunks, 0u);
  // Code 2 is for content that is not found, while code 1 above is for an item that is invalid in
  // itself.
  EXPECT_EQ(got[1001].code, 2);
  EXPECT_EQ(got[1001].chunks, 0u);
}

TEST_F(StorageCalls, EmptyContentAndEmptyLists) {
  // A zero-length put writes nothing and answers the zero hash with the item's context, even
  // with a null data pointer; the zero hash reads back as empty content with or without
  // streaming.
  DravStoragePutItem empty{};
  empty.id = 5;
  empty.partition = partition(1);
  empty.context = context(9);
  auto outcome = put(handle, {empty});
  ASSERT_EQ(outcome.status, 0u);
  // Built by hand: 32 zero bytes of hash, then the 16 context bytes, of which the first is 9.
  std::vector<std::uint8_t> expected(48, 0);
  expected[32] = 9;
  EXPECT_EQ(outcome.results[5].address, expected);
  for (bool streaming : {false, true}) {
    Recorder r;
    std::uint32_t status = 1;
    auto got = get(handle, {get_item(1, expected, streaming)}, &status, &r);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(got[1].code, 0);
    EXPECT_EQ(got[1].size, 0u);
    // Empty content still brings one data event of length 0, so a reader that waits for data is
    // not left without any.
    EXPECT_EQ(got[1].chunks, 1u);
    EXPECT_EQ(r.kinds(), (std::vector<std::uint32_t>{DRAV_EVENT_STORAGE_GET_SIZE, DRAV_EVENT_STORAGE_GET_DATA,
                                                     DRAV_EVENT_STORAGE_GET, DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
    EXPECT_EQ(r.of(DRAV_EVENT_STORAGE_GET_DATA)[0].code, 0);  // a pointer was given
  }
  // An empty list succeeds, even with flags that contradict the handle's.
  drav_globals_t contradicting{};
  contradicting.local = 1;
  contradicting.remote = 1;
  // Together with the refusal below this fixes the order: an empty list is answered before the
  // flags are looked at, and with one item the same flags refuse the whole call without any item
  // result.
  EXPECT_EQ(put(handle, {}, contradicting).status, 0u);
  const auto bytes = content(100, 3);
  auto refused = put(handle, {put_item(1, bytes)}, contradicting);
  EXPECT_EQ(refused.status, 1u);
  EXPECT_TRUE(refused.results.empty());
}

TEST_F(StorageCalls, HandlesInMemoryAreSeparate) {
  const std::uint64_t other = open_in_memory();
  ASSERT_NE(other, 0u);
  const auto bytes = content(5000, 11);
  auto outcome = put(handle, {put_item(1, bytes)});
  ASSERT_EQ(outcome.status, 0u);
  const auto address = outcome.results[1].address;
  // Reading through the handle that stored the content shows the address is good, so code 2 from
  // the other handle can only mean that the stores are separate.
  EXPECT_EQ(get(handle, {get_item(1, address)})[1].bytes, bytes);
  EXPECT_EQ(get(other, {get_item(1, address)})[1].code, 2);
  // What the other handle stores stays there too.
  auto theirs = put(other, {put_item(2, content(700, 12))});
  ASSERT_EQ(theirs.status, 0u);
  EXPECT_EQ(get(handle, {get_item(2, theirs.results[2].address)})[2].code, 2);
  EXPECT_EQ(close_handle(other), 0u);
}

TEST_F(StorageCalls, MetadataCopyAndObliterate) {
  const auto bytes = content(3000, 21);
  auto outcome = put(handle, {put_item(1, bytes)});
  ASSERT_EQ(outcome.status, 0u);
  const auto address = outcome.results[1].address;
  auto missing = address;
  // Changing one bit of the hash is enough to name content that was never stored.
  missing[5] ^= 1;
  auto copied = address;  // where the copy below puts it
  // A copy keeps the hash and takes the new context, so its address differs from the original only
  // in byte 32, where 7 becomes 8.
  copied[32] = 8;
  {
    Recorder r;
    drav_globals_t globals{};
    std::vector<DravStorageGetMetadataItem> items(4);
    items[0] = {1, partition(1), storage_test::address(address)};
    items[1] = {2, partition(1), storage_test::address(missing)};
    items[2] = {3, DravPartition{}, storage_test::address(address)};
    // The zero hash stands for empty content, so this item succeeds although nothing was stored
    // under it. The two failures counted below are the items with ids 2 and 3.
    items[3] = {4, partition(1), DravAddress{}};
    DravStorageGetMetadataArgs args{};
    args.handle.handle_id = handle;
    args.items = DravStorageGetMetadataItemArray{items.data(), items.size()};
    EXPECT_EQ(drav_storage_get_metadata(&globals, &args, r.data(), &Recorder::callback), 1u);
    auto events = r.of(DRAV_EVENT_STORAGE_METADATA);
    ASSERT_EQ(events.size(), 4u);
    // Local answers come in item order.
    EXPECT_EQ(events[0].id, 1u);
    EXPECT_EQ(events[0].code, 0);
    EXPECT_EQ(events[0].address, address);
    EXPECT_EQ(events[0].fragment.size_content, bytes.size());
    EXPECT_NE(events[0].fragment.flags & 0x100000u, 0u);  // the payload is held here
    EXPECT_EQ(events[1].code, 2);
    EXPECT_EQ(events[2].code, 1);
    EXPECT_EQ(events[3].code, 0);
    EXPECT_EQ(r.error(), "invalid arguments: 2/4 get_metadata items failed");
  }
  {
    // A copy into another partition with another context; a copy onto itself is invalid.
    Recorder r;
    drav_globals_t globals{};
    std::vector<DravStorageCopyItem> items(3);
    items[0] = {1, partition(1), partition(2), storage_test::address(address), context(8)};
    DravContext same{};
    // Takes the context from bytes 32 to 47 of the source address. With the partition unchanged
    // too, source and target of the second item are identical.
    std::memcpy(same.bytes, address.data() + 32, 16);
    items[1] = {2, partition(1), partition(1), storage_test::address(address), same};
    items[2] = {3, partition(1), partition(2), storage_test::address(missing), context(8)};
    DravStorageCopyArgs args{};
    args.handle.handle_id = handle;
    args.items = DravStorageCopyItemArray{items.data(), items.size()};
    EXPECT_EQ(drav_storage_copy(&globals, &args, r.data(), &Recorder::callback), 1u);
    std::map<std::uint64_t, Item> by_id;
    for (auto& e : r.of(DRAV_EVENT_STORAGE_COPY)) by_id[e.id] = e;
    EXPECT_EQ(by_id[1].code, 0);
    // The event names the source address, not the new one; a caller works out the copy's address
    // from the hash and the context it asked for.
    EXPECT_EQ(by_id[1].address, address);
    EXPECT_EQ(by_id[2].code, 1);
    EXPECT_EQ(by_id[3].code, 2);
    EXPECT_EQ(get(handle, {get_item(1, copied, false, partition(2))})[1].bytes, bytes);
  }
  {
    // Obliterate the object and its copy twice: both times done, the local side decides, the
    // remote side is skipped.
    for (int round = 0; round < 2; ++round) {
      Recorder r;
      drav_globals_t globals{};
      std::vector<DravStorageObliterateItem> items = {{1, partition(1), storage_test::address(address)},
                                                      {2, DravPartition{}, storage_test::address(address)},
                                                      {3, partition(2), storage_test::address(copied)}};
      DravStorageObliterateArgs args{};
      args.handle.handle_id = handle;
      args.items = DravStorageObliterateItemArray{items.data(), items.size()};
      EXPECT_EQ(drav_storage_obliterate(&globals, &args, r.data(), &Recorder::callback), 1u);
      std::map<std::uint64_t, Item> by_id;
      for (auto& e : r.of(DRAV_EVENT_STORAGE_OBLITERATE)) by_id[e.id] = e;
      // The second round finds the objects already gone and must still answer 0, so obliterating
      // can be repeated without harm.
      EXPECT_EQ(by_id[1].code, 0) << round;
      EXPECT_EQ(by_id[1].address, address);
      EXPECT_EQ(std::vector<int>(by_id[1].flags, by_id[1].flags + 4), (std::vector<int>{1, 0, 0, 1}));
      EXPECT_EQ(by_id[2].code, 1);
      // The refused item differs from the two done ones in the first flag; the fourth is set for
      // it as well.
      EXPECT_EQ(std::vector<int>(by_id[2].flags, by_id[2].flags + 4), (std::vector<int>{0, 0, 0, 1}));
      EXPECT_EQ(by_id[3].code, 0) << round;
      EXPECT_EQ(r.error(), "invalid arguments: 1/3 obliterate items failed");
    }
    // Any failure code will do here: what counts is that neither the original nor the copy can be
    // read.
    EXPECT_NE(get(handle, {get_item(1, address)})[1].code, 0);
    EXPECT_NE(get(handle, {get_item(1, copied, false, partition(2))})[1].code, 0);
  }
}

TEST_F(StorageCalls, UploadAndFlagRefusals) {
  for (bool with_items : {false, true}) {
    Recorder r;
    drav_globals_t globals{};
    std::vector<DravStorageUploadItem> items = {{1, partition(1), DravAddress{}}};
    DravStorageUploadArgs args{};
    args.handle.handle_id = handle;
    // Without this the item array stays zeroed. The refusal must be the same either way, so the
    // missing remote is noticed even with an empty list, which put would accept.
    if (with_items) args.items = DravStorageUploadItemArray{items.data(), items.size()};
    EXPECT_EQ(drav_storage_upload(&globals, &args, r.data(), &Recorder::callback), 1u);
    EXPECT_EQ(r.error(), "invalid arguments: upload requires a handle opened with `remote_config`");
    EXPECT_TRUE(r.of(DRAV_EVENT_STORAGE_UPLOAD).empty());
  }
  // A handle bound local refuses calls that ask for the remote; a handle bound offline runs
  // calls local-only.
  drav_globals_t local{};
  local.local = 1;
  const std::uint64_t bound = open_in_memory(local);
  ASSERT_NE(bound, 0u);
  drav_globals_t remote{};
  remote.remote = 1;
  const auto bytes = content(64, 5);
  // Neither side contradicts itself: the handle is bound local and the call asks for remote. The
  // refusal comes from the two combined, and it comes before any item.
  auto refused = put(bound, {put_item(1, bytes)}, remote);
  EXPECT_EQ(refused.status, 1u);
  ASSERT_EQ(refused.errors.size(), 1u);
  EXPECT_EQ(refused.errors[0].second,
            "invalid arguments: combined bound + per-call flags require both local-only and remote-only behavior; "
            "tighten the per-call flags so they do not contradict the handle's bound state");
  // The same item goes through without the flag, so the refused call left the handle usable.
  EXPECT_EQ(put(bound, {put_item(1, bytes)}).status, 0u);
  EXPECT_EQ(close_handle(bound), 0u);
}

// The default is 48 MiB, or 50331648 bytes. A value set in the environment must be large enough
// for a streamed read to need more than one chunk, which the round trip checks.
std::uint64_t large_size() {
  const char* mib = std::getenv("DRAV_TEST_LARGE_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 48) * 1024 * 1024;
}

// The seed grows by one per block of 1 MiB, so that blocks differ and a swapped or repeated one
// can be noticed. A size of 2.5 MiB gives blocks of 1, 1 and 0.5 MiB, made with seed, seed + 1 and
// seed + 2.
void write_file(const fs::path& path, std::uint64_t size, std::uint32_t seed) {
  std::ofstream out(path, std::ios::binary);
  const std::size_t block = 1 << 20;
  for (std::uint64_t written = 0; written < size; written += block) {
    // The template argument is spelled out because std::min needs both values in one type, and
    // size_t need not be the same type as uint64_t.
    auto bytes = content(std::min<std::uint64_t>(block, size - written), seed + static_cast<std::uint32_t>(written / block));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

bool same_files(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    // gcount covers the short read at the end of a file, where the stream has already failed but
    // the last bytes still need comparing. Files of different length differ in gcount at the
    // latest there.
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
  // Both streams must have run out; if just one of the files could not be opened, the loop is
  // skipped and the answer is false.
  return !x && !y;
}

// A file larger than the fragment memory the pipeline may hold goes in and comes back out by
// file and by stream; on-disk stores of a repository directory are used.
TEST(StorageFiles, LargeFilesRoundTrip) {
  drav_test::TempDir dir("drav-storage-files");
  // A .drav directory with an empty config.toml is enough for the open to accept this folder as a
  // repository.
  fs::create_directories(dir.path() / "repo" / ".drav");
  std::ofstream(dir.path() / "repo" / ".drav" / "config.toml") << "";
  Recorder opened;
  drav_globals_t globals{};
  DravStorageOpenArgs open_args{};
  const std::string repo = (dir.path() / "repo").string();
  open_args.repository_path = str(repo);
  ASSERT_EQ(drav_storage_open(&globals, &open_args, opened.data(), &Recorder::callback), 0u) << opened.error();
  const std::uint64_t handle = opened.handle();

  const fs::path source = dir.path() / "source.bin";
  write_file(source, large_size(), 40);
  const fs::path empty = dir.path() / "empty.bin";
  std::ofstream(empty).close();
  const fs::path link = dir.path() / "link.bin";
  fs::create_symlink(source, link);
  // The index is the item's id: 0, 1 and 5 succeed, while the missing file, the directory and the
  // empty path (2, 3 and 4) fail, which gives the 3/6 in the message.
  const std::vector<std::string> paths = {source.string(), empty.string(), (dir.path() / "missing").string(),
                                          dir.path().string(), "", link.string()};
  std::vector<DravStoragePutFileItem> items(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    items[i].id = i;
    items[i].partition = partition(1);
    items[i].context = context(3);
    items[i].path = str(paths[i]);
  }
  Recorder put;
  DravStoragePutFileArgs put_args{};
  put_args.handle.handle_id = handle;
  put_args.items = DravStoragePutFileItemArray{items.data(), items.size()};
  EXPECT_EQ(drav_storage_put_file(&globals, &put_args, put.data(), &Recorder::callback), 1u);
  EXPECT_EQ(put.error(), "invalid arguments: 3/6 put_file items failed");
  std::map<std::uint64_t, Item> by_id;
  for (auto& e : put.of(DRAV_EVENT_STORAGE_PUT)) by_id[e.id] = e;
  EXPECT_EQ(by_id[0].code, 0);
  EXPECT_EQ(by_id[1].code, 0);
  std::vector<std::uint8_t> zero_with_context(48, 0);
  zero_with_context[32] = 3;
  // An empty file is answered like a put of length 0: the zero hash with the item's context.
  EXPECT_EQ(by_id[1].address, zero_with_context);
  EXPECT_EQ(by_id[2].code, 1);
  EXPECT_EQ(by_id[3].code, 1);
  EXPECT_EQ(by_id[4].code, 1);
  EXPECT_EQ(by_id[5].code, 0);
  EXPECT_EQ(by_id[5].address, by_id[0].address);  // the link's target was stored

  // Back into files: the large one replacing an existing file, the empty one, and one into a
  // directory that does not exist.
  const fs::path back = dir.path() / "back.bin";
  std::ofstream(back) << "old content";
  const fs::path back_empty = dir.path() / "back-empty.bin";
  // Holds bytes beforehand, so the size 0 checked later shows that the file was really emptied and
  // not merely left alone.
  std::ofstream(back_empty) << "not empty";
  const std::vector<std::string> targets = {back.string(), back_empty.string(),
                                            (dir.path() / "no-such-dir" / "x").string()};
  std::vector<DravStorageGetFileItem> gets(3);
  gets[0] = {0, partition(1), storage_test::address(by_id[0].address), str(targets[0]), 0};
  gets[1] = {1, partition(1), storage_test::address(zero_with_context), str(targets[1]), 0};
  gets[2] = {2, partition(1), storage_test::address(by_id[0].address), str(targets[2]), 0};
  Recorder got;
  DravStorageGetFileArgs get_args{};
  get_args.handle.handle_id = handle;
  get_args.items = DravStorageGetFileItemArray{gets.data(), gets.size()};
  EXPECT_EQ(drav_storage_get_file(&globals, &get_args, got.data(), &Recorder::callback), 1u);
  std::map<std::uint64_t, Item> results;
  for (auto& e : got.of(DRAV_EVENT_STORAGE_GET)) results[e.id] = e;
  EXPECT_EQ(results[0].code, 0);
  EXPECT_EQ(results[1].code, 0);
  EXPECT_NE(results[2].code, 0);
  // The failed item must not create the missing parent directory on its way.
  EXPECT_FALSE(fs::exists(dir.path() / "no-such-dir"));
  EXPECT_TRUE(same_files(source, back));
  EXPECT_EQ(fs::file_size(back_empty), 0u);

  // Streamed: contiguous chunks that add up to the file.
  Recorder streamed;
  auto stream = get(handle, {get_item(9, by_id[0].address, true)}, nullptr, &streamed);
  EXPECT_EQ(stream[9].code, 0);
  EXPECT_EQ(stream[9].size, large_size());
  EXPECT_TRUE(stream[9].contiguous);
  // With a single chunk the check for contiguous offsets would prove little, so the content has to
  // arrive in several.
  EXPECT_GT(stream[9].chunks, 1u);
  std::vector<std::uint8_t> whole(stream[9].bytes.size());
  std::ifstream(source, std::ios::binary).read(reinterpret_cast<char*>(whole.data()),
                                               static_cast<std::streamsize>(whole.size()));
  EXPECT_TRUE(stream[9].bytes == whole);
  EXPECT_EQ(close_handle(handle), 0u);
}

// The _async forms copy the records: the caller frees them (item arrays, paths, the records
// themselves) right after the call returns; only put's data buffers must stay.
TEST_F(StorageCalls, AsyncRecordsMayBeFreedAtOnce) {
  // Declared outside the block below because both items point at this buffer, which has to stay
  // valid until the call has ended.
  const auto bytes = content(20000, 31);
  Recorder put_r;
  {
    drav_globals_t globals{};
    auto items = std::make_unique<std::vector<DravStoragePutItem>>(
        std::vector<DravStoragePutItem>{put_item(1, bytes), put_item(2, bytes, partition(3))});
    auto args = std::make_unique<DravStoragePutArgs>();
    args->handle.handle_id = handle;
    args->items = DravStoragePutItemArray{items->data(), items->size()};
    drav_storage_put_async(&globals, args.get(), put_r.data(), &Recorder::callback);
    // Overwriting before the memory is freed turns the old pointers and lengths into garbage. A
    // late read of the records would then go wrong visibly instead of finding values that still
    // happen to be right.
    std::memset(items->data(), 0xcd, items->size() * sizeof(DravStoragePutItem));
    std::memset(args.get(), 0xcd, sizeof(DravStoragePutArgs));
  }
  // The call has only been started at this point; its status and results may be read once the end
  // event has arrived.
  ASSERT_TRUE(put_r.wait_end());
  ASSERT_EQ(put_r.status(), 0u) << put_r.error();
  auto results = put_r.of(DRAV_EVENT_STORAGE_PUT);
  // The two results are not assumed to come in item order: the get below picks the one with id 1,
  // which was stored in partition 1.
  ASSERT_EQ(results.size(), 2u);

  drav_test::TempDir dir("drav-storage-async");
  const std::string target = (dir.path() / "out.bin").string();
  Recorder get_r;
  {
    drav_globals_t globals{};
    // A second copy of the path, so that it can be spoiled and freed while target keeps the real
    // name for reading the file back.
    auto path = std::make_unique<std::string>(target);
    auto items = std::make_unique<std::vector<DravStorageGetFileItem>>(1);
    (*items)[0] = {1, partition(1), storage_test::address(results[0].id == 1 ? results[0].address : results[1].address),
                   str(*path), 0};
    auto args = std::make_unique<DravStorageGetFileArgs>();
    args->handle.handle_id = handle;
    args->items = DravStorageGetFileItemArray{items->data(), items->size()};
    drav_storage_get_file_async(&globals, args.get(), get_r.data(), &Recorder::callback);
    // Keeps the length and changes the name. Had the call kept the pointer instead of a copy, the
    // content would not turn up under target.
    std::fill(path->begin(), path->end(), 'x');
    std::memset(items->data(), 0xcd, sizeof(DravStorageGetFileItem));
    std::memset(args.get(), 0xcd, sizeof(DravStorageGetFileArgs));
  }
  ASSERT_TRUE(get_r.wait_end());
  EXPECT_EQ(get_r.status(), 0u) << get_r.error();
  std::ifstream in(target, std::ios::binary);
  std::vector<std::uint8_t> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, bytes);
}

}  // namespace
