// Behaviour of the local immutable store's interface: lookups at every depth, every kind of
// write and flag, copies, reopening, and opening stores of every layout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <atomic>
#include <iterator>
#include <map>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "drav_storage/compression/compress.h"
#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/local/new_store_tree.h"
#include "marked_groups.h"
#include "log_capture.h"
#include "store_test_support.h"

using namespace drav_storage;
using namespace drav_storage::local;
using store_test::address_with;
using store_test::content_of;
using store_test::context_of;
using store_test::TempDir;

namespace {

Context p1() { return context_of(0x11); }

constexpr StoreMatch kNone = StoreMatch::MatchNone;
constexpr StoreMatch kHash = StoreMatch::MatchHash;
constexpr StoreMatch kPartition = StoreMatch::MatchPartition;
constexpr StoreMatch kFull = StoreMatch::MatchFull;

Fragment fragment_for(const SharedBytes& payload, std::uint32_t flags = 0) {
    return Fragment{flags, static_cast<std::uint32_t>(payload.size()), payload.size()};
}

std::shared_ptr<LocalImmutableStore> open_store(const std::optional<std::filesystem::path>& dir,
                                                ImmutableStoreOptions options = {}) {
    auto store = LocalImmutableStore::open(dir, options);
    EXPECT_TRUE(store) << (store ? "" : store.error().display());
    return store ? store.value() : nullptr;
}

// Every file under the folder with its size, to tell whether a session wrote anything.
std::map<std::string, std::uintmax_t> files_under(const std::filesystem::path& folder) {
    std::map<std::string, std::uintmax_t> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        files[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;
    }
    return files;
}

// Content routed to the group `g`.
store_test::Content content_in_group(std::uint8_t g, std::uint64_t seed) {
    for (;; ++seed) {
        auto c = content_of(700, seed);
        if (c.address.hash.bytes[0] == g) return c;
    }
}

// Runs each test against a store with a directory and one kept in memory.
class StoreKinds : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) location_ = dir_.path();
        store_ = open_store(location_);
        ASSERT_TRUE(store_);
    }
    TempDir dir_;
    std::optional<std::filesystem::path> location_;
    std::shared_ptr<LocalImmutableStore> store_;
    Context p1_ = context_of(0x11), p2_ = context_of(0x22), p3_ = context_of(0x33);
};

INSTANTIATE_TEST_SUITE_P(DirectoryAndMemory, StoreKinds, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnDisk" : "InMemory"; });

TEST_P(StoreKinds, PutThenGetReturnsTheSamePayloadAndHeader) {
    auto c = content_of(5000, 1);
    ASSERT_TRUE(store_->put(p1_, c.address, fragment_for(c.payload, 0x6), c.payload, false));
    auto got = store_->get(p1_, c.address, kFull);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got.value().second, c.payload);
    EXPECT_EQ(got.value().first, (Fragment{0x6, 5000, 5000}));
    auto q = store_->query(p1_, c.address, kFull);
    ASSERT_TRUE(q);
    EXPECT_EQ(q.value().second, kFull);
    EXPECT_EQ(q.value().first.flags, 0x6u | flag::local_payload);
}

TEST_P(StoreKinds, LookupDepthsNeverAnswerDeeperThanAsked) {
    auto c = content_of(100, 2);
    ASSERT_TRUE(store_->put(p2_, c.address, fragment_for(c.payload), c.payload, false));
    Address other_context(c.address.hash, context_of(0x99));
    struct Case {
        Context partition;
        Address address;
        StoreMatch asked, expected;
    } cases[] = {
        {p2_, c.address, kHash, kHash},           {p2_, c.address, kPartition, kPartition},
        {p2_, c.address, kFull, kFull},           {p1_, c.address, kHash, kHash},
        {p1_, c.address, kPartition, kHash},      {p1_, c.address, kFull, kHash},
        {p2_, other_context, kFull, kPartition},  {p2_, other_context, kPartition, kPartition},
        {p1_, address_with(0, 0, 9), kFull, kNone},
    };
    for (const auto& tc : cases) {
        auto r = store_->exist(tc.partition, tc.address, tc.asked);
        ASSERT_TRUE(r);
        EXPECT_EQ(r.value(), tc.expected) << to_string(tc.asked);
    }
    // get succeeds only at the level asked, returning the entry that reaches it.
    EXPECT_TRUE(store_->get(p1_, c.address, kHash));
    EXPECT_TRUE(store_->get(p2_, other_context, kPartition));
    auto miss = store_->get(p1_, c.address, kFull);
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.error().kind(), StoreError::Kind::AddressNotFound);
}

TEST_P(StoreKinds, MatchNoneIsAnInvalidQuery) {
    auto a = address_with(1, 2, 3);
    auto r = store_->exist(p1_, a, kNone);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Internal);
    EXPECT_EQ(r.error().display(), "Failed to query immutable store " + a.hash.to_string() + ".: Invalid query");
    EXPECT_FALSE(store_->query(p1_, a, kNone));
    EXPECT_FALSE(store_->get(p1_, a, kNone));
}

TEST_P(StoreKinds, PartitionSearchFindsTheMiddleOfThreeAndTheInsertionPoint) {
    auto c = content_of(64, 3);
    for (auto p : {p1_, p3_, p2_}) ASSERT_TRUE(store_->put(p, c.address, fragment_for(c.payload), c.payload, false));
    EXPECT_EQ(store_->exist(p2_, c.address, kPartition).value(), kPartition);
    EXPECT_EQ(store_->exist(context_of(0x44), c.address, kPartition).value(), kHash);
    EXPECT_EQ(store_->exist(context_of(0x01), c.address, kFull).value(), kHash);
}

TEST_P(StoreKinds, ExistBatchAnswersInInputOrder) {
    auto a = content_of(10, 4), b = content_of(10, 5);
    ASSERT_TRUE(store_->put(p1_, a.address, fragment_for(a.payload), a.payload, false));
    ASSERT_TRUE(store_->put(p1_, b.address, fragment_for(b.payload), b.payload, false));
    std::vector<Address> addresses{a.address, address_with(7, 7, 7), b.address};
    auto r = store_->exist_batch(p1_, addresses, kFull);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), (std::vector<StoreMatch>{kFull, kNone, kFull}));
    EXPECT_TRUE(store_->exist_batch(p1_, {}, kFull).value().empty());
}

TEST_P(StoreKinds, QueryOfAMissingAddressIsAZeroHeader) {
    auto q = store_->query(p1_, address_with(3, 3, 3), kFull);
    ASSERT_TRUE(q);
    EXPECT_EQ(q.value().first, Fragment{});
    EXPECT_EQ(q.value().second, kNone);
}

TEST_P(StoreKinds, SecondPartitionSharesTheStoredPayloadWithTheRequestsEntryBits) {
    auto c = content_of(300, 6);
    ASSERT_TRUE(store_->put(p1_, c.address, fragment_for(c.payload, 0x2), c.payload, false));
    // Payload bits of the stored entry, entry bits (18) of the request.
    ASSERT_TRUE(store_->put(p2_, c.address, Fragment{flag::on_remote, 300, 300}, c.payload, false));
    auto q = store_->query(p2_, c.address, kFull);
    EXPECT_EQ(q.value().first.flags, 0x2u | flag::on_remote | flag::local_payload);
    auto got = store_->get(p2_, c.address, kFull);
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value().second, c.payload);
    // No second copy of the payload was written.
    EXPECT_EQ(store_->group(c.address.hash.bytes[0]).pack_store.total_size().value(), 300u);
    // Without a payload the entry is added sharing the stored one as well.
    ASSERT_TRUE(store_->put(p3_, c.address, fragment_for(c.payload), std::nullopt, false));
    EXPECT_EQ(store_->get(p3_, c.address, kFull).value().second, c.payload);
}

TEST_P(StoreKinds, PayloadlessEntryHasNoLocalPayloadUntilOneArrives) {
    auto c = content_of(256, 7);
    ASSERT_TRUE(store_->put(p1_, c.address, fragment_for(c.payload), std::nullopt, false));
    auto got = store_->get(p1_, c.address, kFull);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), StoreError::Kind::PayloadNotFound);
    EXPECT_EQ(store_->query(p1_, c.address, kFull).value().first.flags & flag::local_payload, 0u);
    // A later put with the payload fills it in.
    ASSERT_TRUE(store_->put(p1_, c.address, fragment_for(c.payload), c.payload, false));
    EXPECT_EQ(store_->get(p1_, c.address, kFull).value().second, c.payload);
}

TEST_P(StoreKinds, ForcedPutRepointsTheWholeFamily) {
    auto c = content_of(128, 8);
    ASSERT_TRUE(store_->put(p1_, c.address, fragment_for(c.payload), c.payload, false));
    ASSERT_TRUE(store_->put(p2_, c.address, fragment_for(c.payload), c.payload, false));
    ImmutableStoreGroup& group = store_->group(c.address.hash.bytes[0]);
    ASSERT_TRUE(store_->put(p1_, c.address, fragment_for(c.payload), c.payload, true));
    EXPECT_EQ(group.pack_store.total_size().value(), 256u);
    auto a = store_->find(p1_, c.address, kFull).value().data;
    auto b = store_->find(p2_, c.address, kFull).value().data;
    EXPECT_EQ(a.pack_offset, 128u);
    EXPECT_EQ(b.pack_offset, 128u);
    EXPECT_TRUE(b.flags & flag::local_payload);
    EXPECT_EQ(store_->get(p2_, c.address, kFull).value().second, c.payload);
}

TEST_P(StoreKinds, IdenticalPutWritesNothingAndMarksNothingDirty) {
    auto c = content_of(90, 9);
    ASSERT_TRUE(store_->put(p1_, c.address, fragment_for(c.payload), c.payload, false));
    auto& group = store_->group(c.address.hash.bytes[0]);
    group.dirty[0] = 0;
    ASSERT_TRUE(store_->put(p1_, c.address, fragment_for(c.payload), c.payload, false));
    EXPECT_EQ(group.dirty[0].load(), 0);
    EXPECT_EQ(group.pack_store.total_size().value(), 90u);
}

TEST_P(StoreKinds, RemoteBitIsAddedWithoutAPayload) {
    auto c = content_of(90, 10);
    ASSERT_TRUE(store_->put(p1_, c.address, fragment_for(c.payload, 0x2), c.payload, false));
    auto& group = store_->group(c.address.hash.bytes[0]);
    group.dirty[0] = 0;
    ASSERT_TRUE(store_->put(p1_, c.address, Fragment{flag::on_remote | 0x2, 90, 90}, std::nullopt, false));
    EXPECT_EQ(group.dirty[0].load(), 1);
    auto q = store_->query(p1_, c.address, kFull).value().first;
    EXPECT_EQ(q.flags, 0x2u | flag::on_remote | flag::local_payload);
    EXPECT_EQ(store_->get(p1_, c.address, kFull).value().second, c.payload);
}

TEST_P(StoreKinds, FlagsMarkedForCleaningLoseTheirUnknownBits) {
    auto c = content_of(40, 11);
    ASSERT_TRUE(store_->put(p1_, c.address, fragment_for(c.payload, flag::needs_cleaning | 0xfc00 | 0x1), c.payload, false));
    EXPECT_EQ(store_->get(p1_, c.address, kFull).value().first.flags, 0x1u);
}

TEST_P(StoreKinds, RejectedWrites) {
    auto c = content_of(64, 12);
    // A different content size under the same hash is a collision.
    ASSERT_TRUE(store_->put(p1_, c.address, fragment_for(c.payload), c.payload, false));
    auto collision = store_->put(p2_, c.address, Fragment{0, 64, 999}, c.payload, false);
    ASSERT_FALSE(collision);
    EXPECT_EQ(collision.error().display(), "Hash collision");

    auto a = address_with(9, 9, 9);
    auto invalid = store_->put(p1_, a, Fragment{0, 0, 0}, std::nullopt, false);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().display(), "Failed to store in immutable store for put " + a.hash.to_string() + ".: Invalid payload");

    auto oversized = store_->put(p1_, a, Fragment{0, 300000, 300000}, std::nullopt, false);
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().kind(), StoreError::Kind::Oversized);
    EXPECT_EQ(oversized.error().display(), "fragment size_payload 300000 exceeds FRAGMENT_SIZE_THRESHOLD 262144 on put");

    auto mismatch = store_->put(p1_, a, Fragment{0, 10, 10}, SharedBytes(std::vector<std::uint8_t>(11)), false);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().display(), "fragment payload length mismatch: buffer 11 vs size_payload 10");
    EXPECT_EQ(store_->exist(p1_, a, kHash).value(), kNone);
}

TEST_P(StoreKinds, ObliteratedEntryReadsAsGoneAndIsOverwritten) {
    auto c = content_of(70, 13);
    // An entry carrying the obliterated bit, as obliteration leaves it.
    ASSERT_TRUE(store_->put(p1_, c.address, Fragment{flag::obliterated, 70, 70}, std::nullopt, false));
    auto q = store_->query(p1_, c.address, kFull).value();
    EXPECT_EQ(q.first, (Fragment{flag::obliterated, 0, 0}));
    store_test::LogCapture log;
    ASSERT_TRUE(store_->put(p1_, c.address, fragment_for(c.payload), c.payload, false));
    EXPECT_TRUE(log.contains("Overwriting obliterated fragment"));
    EXPECT_EQ(store_->get(p1_, c.address, kFull).value().second, c.payload);
}

TEST_P(StoreKinds, CopySharesThePayloadUnderTheTargetKey) {
    auto c = content_of(77, 14);
    ASSERT_TRUE(store_->put(p1_, c.address, fragment_for(c.payload, 0x4), c.payload, false));
    ASSERT_TRUE(store_->copy(p1_, c.address, p2_, context_of(0x5), true));
    Address target(c.address.hash, context_of(0x5));
    auto q = store_->query(p2_, target, kFull).value();
    EXPECT_EQ(q.second, kFull);
    EXPECT_EQ(q.first.flags, 0x4u | flag::on_remote | flag::local_payload);
    EXPECT_EQ(store_->get(p2_, target, kFull).value().second, c.payload);

    // A copy onto a target that already matches changes nothing.
    auto& group = store_->group(c.address.hash.bytes[0]);
    group.dirty[0] = 0;
    ASSERT_TRUE(store_->copy(p1_, c.address, p2_, context_of(0x5), true));
    EXPECT_EQ(group.dirty[0].load(), 0);

    auto missing = store_->copy(p3_, c.address, p2_, context_of(0x5), false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), StoreError::Kind::AddressNotFound);
}

TEST_P(StoreKinds, ProbesOfTheWholeStore) {
    EXPECT_TRUE(store_->is_local());
    EXPECT_FALSE(store_->max_query_batch().has_value());
    EXPECT_TRUE(store_->is_available(std::chrono::seconds(1)));
    auto c = content_of(10, 15);
    ASSERT_TRUE(store_->put(p1_, c.address, fragment_for(c.payload), c.payload, false));
    ASSERT_TRUE(store_->put(p2_, c.address, fragment_for(c.payload), std::nullopt, false));
    EXPECT_EQ(store_->fragment_count(), 2u);
}

TEST(ImmutableStore, NoPayloadAndNothingToShareIsRefusedWhenPayloadlessEntriesAreOff) {
    ImmutableStoreOptions options;
    options.allow_payloadless_entries = false;
    auto store = open_store(std::nullopt, options);
    auto a = address_with(5, 5, 5);
    store_test::LogCapture log;
    auto r = store->put(context_of(1), a, Fragment{0, 10, 10}, std::nullopt, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Failed to store in immutable store for put " + a.hash.to_string() + ".: Payload is required");
    EXPECT_TRUE(log.contains("Partial deduplication not allowed without payload proof for " + a.to_string()));
}

// Remote marking is a view of the reads only: every answer carries the remote bit, also for
// missing and obliterated entries, but the entries themselves never gain it.
TEST(ImmutableStore, RemoteMarkingAddsTheRemoteBitToReadsButNeverStoresIt) {
    TempDir dir;
    ImmutableStoreOptions marking;
    marking.remote_marking = true;
    auto c = content_of(120, 31);
    auto gone = content_of(40, 32);
    {
        auto store = open_store(dir.path(), marking);
        ASSERT_TRUE(store->put(context_of(1), c.address, fragment_for(c.payload, 0x2), c.payload, false));
        ASSERT_TRUE(store->put(context_of(1), gone.address, Fragment{flag::obliterated, 40, 40}, std::nullopt, false));
        EXPECT_EQ(store->query(context_of(1), c.address, kFull).value().first,
                  (Fragment{0x2 | flag::on_remote | flag::local_payload, 120, 120}));
        auto got = store->get(context_of(1), c.address, kFull);
        ASSERT_TRUE(got);
        EXPECT_EQ(got.value().first, (Fragment{0x2 | flag::on_remote, 120, 120}));
        EXPECT_EQ(got.value().second, c.payload);
        EXPECT_EQ(store->query(context_of(1), gone.address, kFull).value().first,
                  (Fragment{flag::obliterated | flag::on_remote, 0, 0}));
        auto missing = store->query(context_of(1), address_with(9, 9, 9), kFull);
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing.value().first, (Fragment{flag::on_remote, 0, 0}));
        EXPECT_EQ(missing.value().second, kNone);
        ASSERT_TRUE(store->flush(true));
    }
    auto store = open_store(dir.path());
    EXPECT_EQ(store->query(context_of(1), c.address, kFull).value().first,
              (Fragment{0x2 | flag::local_payload, 120, 120}));
    EXPECT_EQ(store->query(context_of(1), gone.address, kFull).value().first, (Fragment{flag::obliterated, 0, 0}));
}

TEST(ImmutableStore, FlushAfterTheStoreFolderWasRemovedFailsAndCreatesNothing) {
    TempDir dir;
    const std::filesystem::path root = dir.path() / "repository";
    std::filesystem::create_directories(root);
    auto store = open_store(root);
    auto first = content_of(300, 41), second = content_of(300, 42);
    ASSERT_TRUE(store->put(context_of(1), first.address, fragment_for(first.payload), first.payload, false));
    ASSERT_TRUE(store->flush(true));
    ASSERT_TRUE(store->put(context_of(1), second.address, fragment_for(second.payload), second.payload, false));
    std::filesystem::remove_all(root);
    EXPECT_FALSE(store->flush(true));
    EXPECT_FALSE(std::filesystem::exists(root)) << "a flush brought the removed store back";
}

TEST(ImmutableStore, IsAvailableIsFalseWhileABucketIsHeld) {
    auto store = open_store(std::nullopt);
    BucketSlot& slot = store->group(0x42).slot(0);
    slot.lock.lock();
    EXPECT_FALSE(store->is_available(std::chrono::milliseconds(20)));
    slot.lock.unlock();
    EXPECT_TRUE(store->is_available(std::chrono::milliseconds(20)));
}

TEST(ImmutableStore, WriteVerificationCatchesAPayloadThatDoesNotHashToItsAddress) {
    ImmutableStoreOptions options;
    options.verify_write = true;
    TempDir dir;
    auto store = open_store(dir.path(), options);
    auto good = content_of(1000, 16);
    ASSERT_TRUE(store->put(context_of(1), good.address, fragment_for(good.payload), good.payload, false));

    auto wrong = content_of(1000, 17);
    store_test::LogCapture log;
    auto r = store->put(context_of(1), good.address, fragment_for(wrong.payload), wrong.payload, true);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("Failed to verify written data"), std::string::npos);
    EXPECT_TRUE(log.contains("Store write verify failed: Hash verification failed"));
    // The index still names the good payload.
    EXPECT_EQ(store->get(context_of(1), good.address, kFull).value().second, good.payload);

    // A put that failed verification wrote no entry, so a retry with the right payload stores it.
    auto fresh = content_of(500, 18);
    auto bad = store->put(context_of(2), fresh.address, fragment_for(good.payload.slice(0, 500)), good.payload.slice(0, 500), false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(store->exist(context_of(2), fresh.address, kHash).value(), kNone);
    ASSERT_TRUE(store->put(context_of(2), fresh.address, fragment_for(fresh.payload), fresh.payload, false));
    EXPECT_EQ(store->get(context_of(2), fresh.address, kFull).value().second, fresh.payload);
}

TEST(ImmutableStore, WriteVerificationDecompressesACompressedPayload) {
    ImmutableStoreOptions options;
    options.verify_write = true;
    auto store = open_store(std::nullopt, options);
    // Compressible content: the payload is an LZ4 block, the address the hash of the content.
    std::vector<std::uint8_t> content(20000);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i / 100);
    Address address(drav_base::Hash::hash_buffer(content), Context());
    Fragment leaf{0, static_cast<std::uint32_t>(content.size()), content.size()};
    drav_storage::ByteBuffer out;
    out.reserve(compress_bound(content.size(), ModeLz4));
    auto compressed = compress_into(leaf, content, ModeLz4, std::move(out));
    ASSERT_TRUE(compressed);
    auto [header, payload] = compressed.value();
    ASSERT_NE(header.flags & flag::compression_bits, 0u);
    ASSERT_TRUE(store->put(context_of(1), address, header, payload, false));
    EXPECT_EQ(store->get(context_of(1), address, kFull).value().second, payload);

    // The same payload under the address of other content fails verification after decoding.
    Address wrong(drav_base::Hash::hash_buffer(std::vector<std::uint8_t>(20000, 7)), Context());
    auto r = store->put(context_of(1), wrong, header, payload, false);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("Failed to verify written data"), std::string::npos);
    EXPECT_EQ(store->exist(context_of(1), wrong, kHash).value(), kNone);
}

// Every kind of entry (own payload, shared payload, no local payload, copied, obliterated) and
// every flag bit the store keeps reads back the same after a durable flush and a reopen.
TEST(ImmutableStore, EveryEntryKindAndFlagSurvivesReopen) {
    enum class Kind { Payload, Shared, NoPayload, Copied, Obliterated };
    struct Case {
        const char* name;
        Kind kind;
        std::uint32_t flags;           // flags of the put
        std::uint32_t expected_flags;  // flags `query` reports
        std::uint32_t size_payload;    // size `query` reports
        bool readable;                 // `get` returns the payload
    };
    constexpr std::uint32_t L = flag::local_payload;
    const Case cases[] = {
        {"plain", Kind::Payload, 0, L, 500, true},
        {"fragment list", Kind::Payload, flag::fragment_list, flag::fragment_list | L, 500, true},
        {"compression bits", Kind::Payload, 0xfe, 0xfe | L, 500, true},
        {"bits 9, 16 and 17", Kind::Payload, 0x200 | 0x30000, 0x200 | 0x30000 | L, 500, true},
        {"on remote", Kind::Payload, flag::on_remote, flag::on_remote | L, 500, true},
        {"bit 19", Kind::Payload, 0x80000, 0x80000 | L, 500, true},
        {"cleaned", Kind::Payload, flag::needs_cleaning | 0xfc00 | 0x3, 0x3 | L, 500, true},
        {"shared with remote", Kind::Shared, flag::on_remote, 0x2 | flag::on_remote | L, 500, true},
        {"no local payload", Kind::NoPayload, 0x4, 0x4, 500, false},
        {"no local payload on remote", Kind::NoPayload, flag::on_remote, flag::on_remote, 500, false},
        {"copied to remote", Kind::Copied, 0x2, 0x2 | flag::on_remote | L, 500, true},
        {"obliterated", Kind::Obliterated, flag::obliterated, flag::obliterated, 0, false},
    };
    TempDir dir;
    const Context p = context_of(0x51), q = context_of(0x52);
    std::vector<std::pair<Address, store_test::Content>> stored;
    {
        auto store = open_store(dir.path());
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& tc = cases[i];
            auto c = content_of(500, 5000 + i);
            Fragment f{tc.flags, 500, 500};
            Address where = c.address;
            switch (tc.kind) {
                case Kind::Payload: ASSERT_TRUE(store->put(p, c.address, f, c.payload, false)) << tc.name; break;
                case Kind::Shared:
                    ASSERT_TRUE(store->put(q, c.address, Fragment{0x2, 500, 500}, c.payload, false));
                    ASSERT_TRUE(store->put(p, c.address, f, std::nullopt, false)) << tc.name;
                    break;
                case Kind::NoPayload:
                case Kind::Obliterated: ASSERT_TRUE(store->put(p, c.address, f, std::nullopt, false)) << tc.name; break;
                case Kind::Copied:
                    ASSERT_TRUE(store->put(q, c.address, f, c.payload, false));
                    ASSERT_TRUE(store->copy(q, c.address, p, context_of(0x77), true)) << tc.name;
                    where = Address(c.address.hash, context_of(0x77));
                    break;
            }
            stored.emplace_back(where, c);
        }
        ASSERT_TRUE(store->flush(true));
    }
    auto store = open_store(dir.path());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& tc = cases[i];
        SCOPED_TRACE(tc.name);
        const auto& [where, c] = stored[i];
        auto answer = store->query(p, where, kFull);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer.value().second, kFull);
        EXPECT_EQ(answer.value().first, (Fragment{tc.expected_flags, tc.size_payload, tc.size_payload}));
        auto got = store->get(p, where, kFull);
        EXPECT_EQ(static_cast<bool>(got), tc.readable);
        if (got) {
            EXPECT_EQ(got.value().second, c.payload);
        } else {
            EXPECT_EQ(got.error().kind(), StoreError::Kind::PayloadNotFound);
        }
    }
}

// A file in a group's pack directory numbered far past the pack files the bucket files name is
// a stray: it is logged and left alone, not a reason to create the ~200,000 pack files below it.
TEST(ImmutableStore, StrayFileInAPackDirectoryIsLeftAlone) {
    TempDir dir;
    std::vector<store_test::Content> contents;
    for (int i = 0; i < 20; ++i) contents.push_back(content_of(300 + i, 40 + i));
    {
        auto store = open_store(dir.path());
        for (const auto& c : contents) ASSERT_TRUE(store->put(p1(), c.address, fragment_for(c.payload), c.payload, false));
        ASSERT_TRUE(store->flush(true));
    }
    const std::uint8_t g = contents[0].address.hash.bytes[0];
    const auto pack = format_group_path(dir.path() / "immutable", g) / "pack";
    std::ofstream(pack / "200000", std::ios::binary) << "not a pack file";
    store_test::LogCapture log;
    auto store = open_store(dir.path());
    for (const auto& c : contents) {
        auto got = store->get(p1(), c.address, kFull);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got.value().second, c.payload);
    }
    // Reads open only the pack files they need; the first write into the group takes up its
    // pack folder, and passes over the stray file.
    const auto more = content_in_group(g, 7);
    ASSERT_TRUE(store->put(p1(), more.address, fragment_for(more.payload), more.payload, false));
    EXPECT_LE(std::distance(std::filesystem::directory_iterator(pack), {}), 3);
    EXPECT_EQ(std::filesystem::file_size(pack / "200000"), 15u);
    EXPECT_TRUE(log.contains("stray file"));
}

TEST(ImmutableStore, EverythingSurvivesCloseAndReopen) {
    TempDir dir;
    std::vector<store_test::Content> contents;
    {
        auto store = open_store(dir.path());
        for (int i = 0; i < 200; ++i) {
            contents.push_back(content_of(100 + i, 1000 + i));
            ASSERT_TRUE(store->put(context_of(i % 3), contents.back().address, fragment_for(contents.back().payload, 0x2),
                                   contents.back().payload, false));
        }
        ASSERT_TRUE(store->flush(true));
    }
    auto store = open_store(dir.path());
    EXPECT_EQ(store->fragment_count(), 0u);  // buckets load lazily
    for (int i = 0; i < 200; ++i) {
        auto got = store->get(context_of(i % 3), contents[i].address, kFull);
        ASSERT_TRUE(got) << i << ": " << got.error().display();
        EXPECT_EQ(got.value().second, contents[i].payload);
        EXPECT_EQ(got.value().first.flags, 0x2u);
    }
    ASSERT_TRUE(store->deserialize_all_buckets());
    EXPECT_EQ(store->fragment_count(), 200u);
    // Every touched group got its level marker at the first flush.
    EXPECT_EQ(read_level_marker(format_group_path(dir.path() / "immutable", contents[0].address.hash.bytes[0])).value(), 1u);
}

TEST(ImmutableStore, DelayedWriteReachesTheBucketFileWithoutAFlush) {
    TempDir dir;
    ImmutableStoreOptions options;
    options.flush_delay_secs = 0;
    auto store = open_store(dir.path(), options);
    auto c = content_of(50, 19);
    ASSERT_TRUE(store->put(context_of(1), c.address, fragment_for(c.payload), c.payload, false));
    // The first flush commits the group's level; until then the delayed write leaves it alone.
    ASSERT_TRUE(store->flush(false));
    auto d = content_of(50, 20);
    d.address = Address(drav_base::Hash([&] { auto b = d.address.hash.bytes; b[0] = c.address.hash.bytes[0]; return b; }()),
                        Context());
    ASSERT_TRUE(store->put(context_of(1), d.address, fragment_for(d.payload), d.payload, false));
    auto bucket_file = format_bucket_path(dir.path() / "immutable", c.address.hash.bytes[0], 0);
    for (int i = 0; i < 200 && std::filesystem::file_size(bucket_file) < 16 + 2 * 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(std::filesystem::file_size(bucket_file), 16u + 2 * 100);
}

TEST(ImmutableStoreOpen, OptionsAreCorrected) {
    ImmutableStoreOptions options;
    options.eviction_percentage = 0;
    options.compaction_target_percentage = 100;
    auto store = open_store(std::nullopt, options);
    EXPECT_EQ(store->options().eviction_percentage, 70u);
    EXPECT_EQ(store->options().compaction_target_percentage, 70u);
    options.eviction_percentage = 1;
    options.compaction_target_percentage = 99;
    store = open_store(std::nullopt, options);
    EXPECT_EQ(store->options().eviction_percentage, 1u);
    EXPECT_EQ(store->options().compaction_target_percentage, 99u);

    options.bucket_capacity = 0;
    EXPECT_FALSE(LocalImmutableStore::open(std::nullopt, options));
}

TEST(ImmutableStoreOpen, VerificationFromTheEnvironment) {
    struct Case {
        const char* value;
        bool option;
        bool expected;
    } cases[] = {{"TRUE", false, true}, {"1", false, true}, {"yes", false, false}, {nullptr, false, false}, {"no", true, true}};
    for (const auto& tc : cases) {
        if (tc.value) ::setenv("DRAV_IMMUTABLE_STORE_VERIFY_WRITE", tc.value, 1);
        else ::unsetenv("DRAV_IMMUTABLE_STORE_VERIFY_WRITE");
        ImmutableStoreOptions options;
        options.verify_write = tc.option;
        EXPECT_EQ(open_store(std::nullopt, options)->options().verify_write, tc.expected) << (tc.value ? tc.value : "unset");
    }
    ::unsetenv("DRAV_IMMUTABLE_STORE_VERIFY_WRITE");
}

void write_bucket_header(const std::filesystem::path& path, std::uint32_t version) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::uint32_t header[4] = {version, 0, 0, 0};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
}

TEST(ImmutableStoreOpen, LayoutDecidesBucketCountsAndVersion) {
    // New location: initial fan-out, version 5, lock file created.
    {
        TempDir dir;
        auto store = open_store(dir.path());
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "immutable" / "lock"));
        EXPECT_EQ(store->group(0).fan_out.load(), 1u);
        EXPECT_EQ(store->group(0).disk.load().bucket_file_version(), 5u);
    }
    // Existing index without markers, version 4 files: 256 buckets, version 4.
    {
        TempDir dir;
        write_bucket_header(format_bucket_path(dir.path() / "immutable", 3, 0), 4);
        auto store = open_store(dir.path());
        EXPECT_EQ(store->group(3).fan_out.load(), 256u);
        EXPECT_EQ(store->group(7).fan_out.load(), 256u);
        EXPECT_EQ(store->group(3).disk.load().bucket_file_version(), 4u);
    }
    // The same with a version 3 file: still 256 buckets, but version 5.
    {
        TempDir dir;
        write_bucket_header(format_bucket_path(dir.path() / "immutable", 3, 0), 3);
        auto store = open_store(dir.path());
        EXPECT_EQ(store->group(3).fan_out.load(), 256u);
        EXPECT_EQ(store->group(3).disk.load().bucket_file_version(), 5u);
    }
    // One group with a marker of 32: that group 32, the others with a folder but no marker 256,
    // those without a folder (never written) the initial count, version 5.
    {
        TempDir dir;
        auto root = dir.path() / "immutable";
        std::filesystem::create_directories(format_group_path(root, 9));
        std::filesystem::create_directories(format_group_path(root, 10));
        ASSERT_TRUE(write_level_marker(format_group_path(root, 9), 32, false));
        auto store = open_store(dir.path());
        EXPECT_EQ(store->group(9).fan_out.load(), 32u);
        EXPECT_EQ(store->group(9).disk.load().level, 32u);
        EXPECT_EQ(store->group(10).fan_out.load(), 256u);
        EXPECT_EQ(store->group(10).disk.load().bucket_file_version(), 5u);
        EXPECT_EQ(store->group(11).fan_out.load(), 1u);
        EXPECT_EQ(store->group(11).disk.load().bucket_file_version(), 5u);
    }
    // A pending change to 64 is completed before the marker is read.
    {
        TempDir dir;
        auto group_dir = format_group_path(dir.path() / "immutable", 4);
        std::filesystem::create_directories(group_dir);
        ASSERT_TRUE(write_level_marker(group_dir, 32, false));
        ASSERT_TRUE(write_level_pending(group_dir, 64, false));
        auto store = open_store(dir.path());
        EXPECT_EQ(store->group(4).fan_out.load(), 64u);
        EXPECT_FALSE(std::filesystem::exists(group_dir / "level.pending"));
    }
}

// A level change a crash left pending in a group is completed before the group's marker is
// read, whether the groups are set up at the opening or when first used.
TEST(ImmutableStoreOpen, APendingLevelChangeIsCompletedBeforeTheGroupIsRead) {
    for (bool lazy_setup : {false, true}) {
        SCOPED_TRACE(lazy_setup ? "lazy" : "at the opening");
        TempDir dir;
        auto group_dir = format_group_path(dir.path() / "immutable", 4);
        std::filesystem::create_directories(group_dir);
        ASSERT_TRUE(write_level_marker(group_dir, 32, false));
        ASSERT_TRUE(write_level_pending(group_dir, 64, false));
        ImmutableStoreOptions options;
        options.lazy_group_setup = lazy_setup;
        auto store = open_store(dir.path(), options);
        ASSERT_TRUE(store);
        auto missing = store->query(p1(), content_in_group(4, 1).address, kFull);
        ASSERT_TRUE(missing) << missing.error().display();
        EXPECT_EQ(missing.value().second, kNone);
        EXPECT_EQ(store->group(4).fan_out.load(), 64u);
        EXPECT_FALSE(std::filesystem::exists(group_dir / "level.pending"));
        auto marker = read_level_marker(group_dir);
        ASSERT_TRUE(marker);
        EXPECT_EQ(marker.value(), std::optional<std::uint32_t>(64));
    }
}

TEST(ImmutableStoreOpen, MalformedLevelMarkersFailTheOpen) {
    for (std::uint32_t words : {0u, 1u}) {
        TempDir dir;
        auto group_dir = format_group_path(dir.path() / "immutable", 2);
        std::filesystem::create_directories(group_dir);
        std::ofstream out(group_dir / "level", std::ios::binary);
        // A wrong magic, then a count no group can have.
        std::uint32_t marker[4] = {words == 0 ? 0x12345678u : level_magic, 1, words == 0 ? 32u : 300u, 0};
        out.write(reinterpret_cast<const char*>(marker), sizeof marker);
        out.close();
        auto store = LocalImmutableStore::open(dir.path(), {});
        ASSERT_FALSE(store);
        EXPECT_NE(store.error().display().find("Failed to read level marker for group"), std::string::npos);
    }
}

// A store opened with the lazy set-up reads the markers of the groups it looks in only: a
// group whose marker is malformed fails its own lookups and every write, with the message an
// opening gives, while the other groups read as before and nothing on disk changes.
// Gives group `g` a level marker of the wrong magic, which no read of the group gets past.
void write_unreadable_level_marker(const std::filesystem::path& root, std::uint8_t g) {
    std::filesystem::create_directories(format_group_path(root / "immutable", g));
    std::ofstream out(format_group_path(root / "immutable", g) / "level", std::ios::binary);
    std::uint32_t marker[4] = {0x12345678u, 1, 32, 0};
    out.write(reinterpret_cast<const char*>(marker), sizeof marker);
}

// Each file under the folder: its size, the file it is (device and inode) and when it last
// changed, so that a file removed and made again under the same name shows.
struct FileState {
    std::uintmax_t size;
    dev_t device;
    ino_t inode;
    std::int64_t changed_ns;
    bool operator==(const FileState&) const = default;
};

std::map<std::string, FileState> file_states_under(const std::filesystem::path& folder) {
    std::map<std::string, FileState> states;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat st;
        EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
        states[entry.path().string()] = FileState{static_cast<std::uintmax_t>(st.st_size), st.st_dev, st.st_ino,
                                                  st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
    }
    return states;
}

// Leaves the store holding `stored` as a clean close does: with the marker that vouches for
// every file, or, when the last session's writes were not synced, with the list of the groups
// that hold them (a close lists them only in a store whose earlier files were vouched for).
void leave_marker_of_close(const std::filesystem::path& dir, const store_test::Content& stored, bool synced) {
    {
        auto store = open_store(dir);
        ASSERT_TRUE(store->put(p1(), stored.address, fragment_for(stored.payload), stored.payload, false));
        ASSERT_TRUE(store->flush(true));
    }
    if (synced) return;
    auto store = open_store(dir);
    auto more = content_in_group(0x44, 3);
    ASSERT_TRUE(store->put(p1(), more.address, fragment_for(more.payload), more.payload, false));
    ASSERT_TRUE(store->flush(false));
}

// A store opened by a call that only reads is closed with its files as the opening found them:
// the marker of the last clean close (or its list of unsynced groups) stays where it was, and
// nothing is written, removed or made again, whatever the lookups and flushes of the call.
TEST(ImmutableStoreOpen, ReadsLeaveEveryFileAsItWas) {
    enum class Closed { clean, with_unsynced_groups };
    struct Case {
        const char* name;
        bool lazy;
        std::function<void(LocalImmutableStore&, const store_test::Content&)> reads;
        // A durable flush of a store whose groups are all set up syncs the groups an unsynced
        // close listed: the close then leaves the marker in place of the list, and every other
        // file as it was.
        bool syncs_listed_groups = false;
    };
    const Case cases[] = {
        {"get", true, [](LocalImmutableStore& s, const store_test::Content& c) { ASSERT_TRUE(s.get(p1(), c.address, kFull)); }},
        {"get, every group set up", false,
         [](LocalImmutableStore& s, const store_test::Content& c) { ASSERT_TRUE(s.get(p1(), c.address, kFull)); }},
        {"query of a missing address", true,
         [](LocalImmutableStore& s, const store_test::Content&) {
             ASSERT_TRUE(s.query(p1(), content_in_group(0x10, 5).address, kFull));
         }},
        {"exist, then a flush", true,
         [](LocalImmutableStore& s, const store_test::Content& c) {
             ASSERT_TRUE(s.exist(p1(), c.address, kFull));
             ASSERT_TRUE(s.flush(false));
         }},
        {"get, then a durable flush", true,
         [](LocalImmutableStore& s, const store_test::Content& c) {
             ASSERT_TRUE(s.get(p1(), c.address, kFull));
             ASSERT_TRUE(s.flush(true));
         }},
        {"get, then a durable flush, every group set up", false,
         [](LocalImmutableStore& s, const store_test::Content& c) {
             ASSERT_TRUE(s.get(p1(), c.address, kFull));
             ASSERT_TRUE(s.flush(true));
         },
         true},
        {"nothing", false, [](LocalImmutableStore&, const store_test::Content&) {}},
    };
    for (Closed closed : {Closed::clean, Closed::with_unsynced_groups}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (closed == Closed::clean ? ", after a clean close" : ", after a close with unsynced groups"));
            TempDir dir;
            const auto stored = content_in_group(0x42, 1);
            leave_marker_of_close(dir.path(), stored, closed == Closed::clean);
            const std::filesystem::path root = dir.path() / "immutable";
            const std::filesystem::path marker = root / (closed == Closed::clean ? "durable" : "unsynced");
            ASSERT_TRUE(std::filesystem::exists(marker));
            // A second name keeps the marker's file alive, so that one made again is another file.
            std::filesystem::create_hard_link(marker, dir.path() / "held");
            const auto before = file_states_under(root);
            {
                ImmutableStoreOptions options;
                options.lazy_group_setup = c.lazy;
                auto store = open_store(dir.path(), options);
                ASSERT_TRUE(store);
                c.reads(*store, stored);
            }
            auto after = file_states_under(root);
            auto expected = before;
            if (closed == Closed::with_unsynced_groups && c.syncs_listed_groups) {
                EXPECT_FALSE(std::filesystem::exists(marker));
                EXPECT_TRUE(std::filesystem::exists(root / "durable"));
                expected.erase(marker.string());
                after.erase((root / "durable").string());
            }
            EXPECT_EQ(after, expected);
        }
    }
}

// What the last close vouched for goes before this process changes any file of the store: once
// a write has been taken, neither the marker nor the list is there, so that a process killed
// from then on leaves the next one to sync the store again.
TEST(ImmutableStoreOpen, TheFirstWriteTakesTheMarkerOfTheLastClose) {
    struct Case {
        const char* name;
        std::function<void(LocalImmutableStore&)> write;
    };
    const Case cases[] = {
        {"put", [](LocalImmutableStore& s) {
             auto more = content_in_group(0x43, 9);
             ASSERT_TRUE(s.put(p1(), more.address, fragment_for(more.payload), more.payload, false));
         }},
        {"copy", [](LocalImmutableStore& s) {
             auto first = content_in_group(0x42, 1);
             ASSERT_TRUE(s.copy(p1(), first.address, context_of(0x12), first.address.context, false));
         }},
        {"loading every bucket", [](LocalImmutableStore& s) { ASSERT_TRUE(s.deserialize_all_buckets()); }},
    };
    for (const char* left : {"durable", "unsynced"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + left);
            TempDir dir;
            const auto stored = content_in_group(0x42, 1);
            leave_marker_of_close(dir.path(), stored, std::string(left) == "durable");
            const std::filesystem::path root = dir.path() / "immutable";
            ASSERT_TRUE(std::filesystem::exists(root / left));
            ImmutableStoreOptions lazy;
            lazy.lazy_group_setup = true;
            auto store = open_store(dir.path(), lazy);
            ASSERT_TRUE(store);
            c.write(*store);
            EXPECT_FALSE(std::filesystem::exists(root / "durable"));
            EXPECT_FALSE(std::filesystem::exists(root / "unsynced"));
        }
    }
}

TEST(ImmutableStoreOpen, LazySetUpFailsOnlyWhereAGroupIsUsed) {
    TempDir dir;
    auto stored = content_of(3000, 7);
    {
        auto store = open_store(dir.path());
        ASSERT_TRUE(store->put(p1(), stored.address, fragment_for(stored.payload), stored.payload, false));
        ASSERT_TRUE(store->flush(true));
    }
    const auto broken = static_cast<std::uint8_t>(stored.address.hash.bytes[0] + 1);
    write_unreadable_level_marker(dir.path(), broken);
    auto before = files_under(dir.path() / "immutable");
    // The marker that the clean close above left stays with the rest: lookups change nothing.
    ASSERT_EQ(before.count((dir.path() / "immutable" / "durable").string()), 1u);
    ImmutableStoreOptions lazy;
    lazy.lazy_group_setup = true;
    auto store = open_store(dir.path(), lazy);
    ASSERT_TRUE(store);
    auto got = store->get(p1(), stored.address, kFull);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got.value().second, stored.payload);
    auto missing = store->query(p1(), content_in_group(static_cast<std::uint8_t>(broken + 1), 100).address, kFull);
    ASSERT_TRUE(missing) << missing.error().display();
    EXPECT_EQ(missing.value().second, kNone);

    auto in_broken = store->query(p1(), content_in_group(broken, 100).address, kFull);
    ASSERT_FALSE(in_broken);
    EXPECT_NE(in_broken.error().display().find("level header file has invalid magic"), std::string::npos)
        << in_broken.error().display();
    ASSERT_TRUE(store->flush(true));
    EXPECT_EQ(files_under(dir.path() / "immutable"), before);

    auto other = content_in_group(stored.address.hash.bytes[0], 200);
    auto put = store->put(p1(), other.address, fragment_for(other.payload), other.payload, false);
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().display().find("level header file has invalid magic"), std::string::npos);
    auto all = store->deserialize_all_buckets();
    ASSERT_FALSE(all);
    EXPECT_NE(all.error().display().find("level header file has invalid magic"), std::string::npos);
}

// With the lazy set-up for writes, a write to a group whose marker was there at the opening sets
// up that group only: a malformed marker elsewhere fails nothing, and only the written group's
// files change. So does a write to a group without a folder in a new store's tree or in an
// index that did not exist yet: the other groups are left without folders, and the next opening
// reads them as empty at the initial count.
TEST(ImmutableStoreOpen, LazyWriteSetUpWritesOnlyTheUsedGroup) {
    enum class Tree { every_group_marked, new_store_tree, new_index };
    for (Tree tree : {Tree::every_group_marked, Tree::new_store_tree, Tree::new_index}) {
        SCOPED_TRACE(tree == Tree::every_group_marked ? "every group marked"
                     : tree == Tree::new_store_tree   ? "new store tree"
                                                      : "new index");
        TempDir dir;
        const auto stored = content_in_group(0x42, 1);
        const std::uint8_t broken = 0x43;
        const std::filesystem::path root = dir.path() / "immutable";
        if (tree != Tree::new_index) {
            ASSERT_FALSE(write_empty_store_tree(dir.path()));
        }
        if (tree == Tree::every_group_marked) {
            drav_storage_test::mark_every_group(root, 1);
            write_unreadable_level_marker(dir.path(), broken);
        }
        const auto before = tree == Tree::new_index ? std::map<std::string, std::uintmax_t>{} : files_under(root);
        ImmutableStoreOptions lazy;
        lazy.lazy_group_setup = true;
        lazy.lazy_write_setup = true;
        {
            auto store = open_store(dir.path(), lazy);
            ASSERT_TRUE(store);
            auto put = store->put(p1(), stored.address, fragment_for(stored.payload), stored.payload, false);
            ASSERT_TRUE(put) << put.error().display();
            auto flushed = store->flush(true);
            ASSERT_TRUE(flushed) << flushed.error().display();
        }
        // Only the written group's folder (its marker, bucket and pack files) differs, besides
        // the store's lock file, which the opening makes, the index folder the write may make
        // and the clean-close marker the opening takes and the close leaves again.
        const std::string written = format_group_path(root, 0x42).string();
        auto outside_written = [&](std::map<std::string, std::uintmax_t> files) {
            std::erase_if(files, [&](const auto& file) {
                return file.first.rfind(written, 0) == 0 || file.first == (root / "lock").string() ||
                       file.first == (root / "index").string() || file.first == (root / "durable").string() ||
                       file.first == root.string();
            });
            return files;
        };
        EXPECT_EQ(outside_written(files_under(root)), outside_written(before));
        auto marker = read_level_marker(format_group_path(root, 0x42));
        ASSERT_TRUE(marker);
        EXPECT_EQ(marker.value(), std::optional<std::uint32_t>(1));
        // The broken group is mended so that a full opening can read the store back.
        if (tree == Tree::every_group_marked) {
            ASSERT_TRUE(write_level_marker(format_group_path(root, broken), 1, false));
        }
        auto store = open_store(dir.path());
        ASSERT_TRUE(store);
        EXPECT_EQ(store->group(0x42).fan_out.load(), 1u);
        EXPECT_EQ(store->group(0x42).disk.load().bucket_file_version(), 5u);
        EXPECT_EQ(store->group(0x44).fan_out.load(), 1u);
        auto got = store->get(p1(), stored.address, kFull);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got.value().second, stored.payload);
    }
}

// Reads before the pack store is resumed open only the pack file they need; a write then resumes
// it, and the reads that follow see both the old payload and the new one, also after reopening.
TEST(ImmutableStoreOpen, LazySetUpReadsThenWritesTheSameGroup) {
    TempDir dir;
    auto first = content_in_group(0x42, 1);
    auto second = content_in_group(0x42, 100000);
    {
        auto store = open_store(dir.path());
        ASSERT_TRUE(store->put(p1(), first.address, fragment_for(first.payload), first.payload, false));
        ASSERT_TRUE(store->flush(true));
    }
    ImmutableStoreOptions lazy;
    lazy.lazy_group_setup = true;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto store = open_store(dir.path(), lazy);
        ASSERT_TRUE(store);
        auto got = store->get(p1(), first.address, kFull);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(got.value().second, first.payload);
        if (round == 0) {
            ASSERT_TRUE(store->put(p1(), second.address, fragment_for(second.payload), second.payload, false));
            ASSERT_TRUE(store->flush(true));
        }
        for (const auto* c : {&first, &second}) {
            auto again = store->get(p1(), c->address, kFull);
            ASSERT_TRUE(again) << again.error().display();
            EXPECT_EQ(again.value().second, c->payload);
        }
    }
}

// A reading store searches the bucket files it has not loaded where they lie: every lookup, at
// every depth, answers what a store that loads its buckets answers, in a bucket of many entries
// of several partitions and contexts, and the payloads read back whole.
TEST(ImmutableStoreOpen, LazySetUpLookupsAnswerAsLoadedBucketsDo) {
    TempDir dir;
    const Context partitions[] = {context_of(0x11), context_of(0x22)};
    std::vector<store_test::Content> contents;
    {
        auto store = open_store(dir.path());
        for (std::uint64_t i = 0; i < 300; ++i) {
            auto c = content_in_group(0x42, 1000 * i);
            // A third of the entries under a second context, every other one in a second partition.
            if (i % 3 == 0) c.address = Address(c.address.hash, context_of(0x55));
            contents.push_back(c);
            ASSERT_TRUE(store->put(partitions[i % 2], c.address, fragment_for(c.payload), c.payload, false));
        }
        ASSERT_TRUE(store->flush(true));
    }
    struct Query {
        Context partition;
        Address address;
        StoreMatch depth;
    };
    std::vector<Query> queries;
    for (std::size_t i = 0; i < contents.size(); i += 7) {
        const Address& a = contents[i].address;
        for (StoreMatch depth : {kHash, kPartition, kFull}) {
            queries.push_back({partitions[i % 2], a, depth});
            queries.push_back({partitions[(i + 1) % 2], a, depth});
            queries.push_back({partitions[i % 2], Address(a.hash, context_of(0x77)), depth});
        }
    }
    queries.push_back({partitions[0], content_in_group(0x42, 999'999'999).address, kFull});
    queries.push_back({partitions[0], address_with(0x42, 0xff, 5), kHash});
    auto answers = [&](const ImmutableStoreOptions& options) {
        auto store = open_store(dir.path(), options);
        std::vector<std::pair<StoreMatch, Fragment>> found;
        for (const auto& q : queries) {
            auto r = store->query(q.partition, q.address, q.depth);
            EXPECT_TRUE(r) << r.error().display();
            if (r) found.emplace_back(r.value().second, r.value().first);
        }
        for (std::size_t i = 0; i < contents.size(); i += 11) {
            auto got = store->get(partitions[i % 2], contents[i].address, kFull);
            EXPECT_TRUE(got) << got.error().display();
            if (got) {
                EXPECT_EQ(got.value().second, contents[i].payload);
            }
        }
        return found;
    };
    ImmutableStoreOptions lazy;
    lazy.lazy_group_setup = true;
    const auto loaded = answers({});
    EXPECT_EQ(answers(lazy), loaded);
    std::size_t full = 0;
    for (const auto& [match, fragment] : loaded) full += match == kFull;
    EXPECT_GT(full, 0u);
}

// Reading stores opened one after the other reuse the buffers of the bucket files the earlier
// ones searched in place: a buffer still holding the entries of a larger file of another store
// answers only for the entries of the file read into it now.
TEST(ImmutableStoreOpen, LazySetUpViewsOfLaterStoresAnswerOnlyForTheirOwnFile) {
    std::vector<store_test::Content> in_group;
    for (std::uint64_t seed = 0; in_group.size() < 550; ++seed) {
        auto c = content_of(700, seed);
        if (c.address.hash.bytes[0] == 0x42) in_group.push_back(c);
    }
    // A larger file, then a smaller one, of nearly the same size: the second fits the first's buffer.
    const std::vector<store_test::Content> larger(in_group.begin(), in_group.begin() + 300);
    const std::vector<store_test::Content> smaller(in_group.begin() + 300, in_group.end());
    TempDir larger_dir, smaller_dir;
    for (const auto& [dir, contents] : {std::pair{&larger_dir, &larger}, std::pair{&smaller_dir, &smaller}}) {
        auto store = open_store(dir->path());
        for (const auto& c : *contents) ASSERT_TRUE(store->put(p1(), c.address, fragment_for(c.payload), c.payload, false));
        ASSERT_TRUE(store->flush(true));
    }
    ImmutableStoreOptions lazy;
    lazy.lazy_group_setup = true;
    struct Round {
        const char* name;
        const TempDir* dir;
        const std::vector<store_test::Content>* held;
        const std::vector<store_test::Content>* absent;
    } rounds[] = {
        {"larger file", &larger_dir, &larger, &smaller},
        {"smaller file after the larger", &smaller_dir, &smaller, &larger},
        {"larger file again", &larger_dir, &larger, &smaller},
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.name);
        auto store = open_store(round.dir->path(), lazy);
        ASSERT_TRUE(store);
        for (const auto& c : *round.held) {
            auto got = store->get(p1(), c.address, kFull);
            ASSERT_TRUE(got) << got.error().display();
            EXPECT_EQ(got.value().second, c.payload);
        }
        for (const auto& c : *round.absent) {
            for (StoreMatch depth : {kHash, kFull}) {
                auto q = store->query(p1(), c.address, depth);
                ASSERT_TRUE(q) << q.error().display();
                EXPECT_EQ(q.value().second, kNone);
            }
        }
    }
}

// A bucket file a reading store cannot search where it lies (of a newer version, or damaged) is loaded, and fails or is reset exactly as a store that loads its buckets does it.
TEST(ImmutableStoreOpen, LazySetUpLoadsBucketFilesItCannotSearchInPlace) {
    enum class Damage { none, newer_version, count, index_word };
    struct Case {
        const char* name;
        Damage damage;
        bool fails;
        StoreMatch found;
    } cases[] = {
        {"intact", Damage::none, false, kFull},
        {"newer version", Damage::newer_version, true, kNone},
        {"count disagrees with the size", Damage::count, false, kNone},
        {"index word names no entry", Damage::index_word, false, kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool lazy_setup : {false, true}) {
            SCOPED_TRACE(lazy_setup ? "lazy" : "at the opening");
            TempDir dir;
            auto stored = content_in_group(0x24, 5);
            auto other = content_in_group(0x24, 50000);
            {
                auto store = open_store(dir.path());
                ASSERT_TRUE(store->put(p1(), stored.address, fragment_for(stored.payload), stored.payload, false));
                ASSERT_TRUE(store->put(p1(), other.address, fragment_for(other.payload), other.payload, false));
                ASSERT_TRUE(store->flush(true));
            }
            const auto path = format_bucket_path(dir.path() / "immutable", 0x24, 0);
            std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
            auto put_word = [&](std::streamoff at, std::uint32_t word) {
                file.seekp(at);
                file.write(reinterpret_cast<const char*>(&word), 4);
            };
            if (c.damage == Damage::newer_version) put_word(0, 9);
            if (c.damage == Damage::count) put_word(8, 3);
            if (c.damage == Damage::index_word) put_word(16 + 4, 7);
            file.close();
            ImmutableStoreOptions options;
            options.lazy_group_setup = lazy_setup;
            auto store = open_store(dir.path(), options);
            auto q = store->query(p1(), stored.address, kFull);
            ASSERT_EQ(!q, c.fails) << (q ? "" : q.error().display());
            if (!q) continue;
            EXPECT_EQ(q.value().second, c.found);
            EXPECT_EQ(std::filesystem::exists(path), c.found != kNone);
        }
    }
}

// A reading store takes a bucket file's length from the one read of it where it can: a file
// larger than any read before, files read with room to spare, and files whose length disagrees
// with their header are searched, or reset, exactly as by a store that loads its buckets.
TEST(ImmutableStoreOpen, LazySetUpTellsABucketFileLengthAsALoadDoes) {
    std::vector<store_test::Content> in_group;
    for (std::uint64_t seed = 0; in_group.size() < 1200; ++seed) {
        auto c = content_of(40, seed);
        if (c.address.hash.bytes[0] == 0x42) in_group.push_back(c);
    }
    struct Case {
        const char* name;
        std::size_t entries;
        long change;  // bytes appended to the file (cut when below zero)
        bool kept;
    } cases[] = {
        {"small", 40, 0, true},
        {"larger than any before", 1200, 0, true},
        {"99 bytes past the entries", 300, 99, true},
        {"an entry's length past the entries", 300, 100, false},
        {"one byte short", 300, -1, false},
        {"large again", 1100, 0, true},
    };
    for (bool lazy_setup : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (lazy_setup ? ", lazy" : ", at the opening"));
            TempDir dir;
            ImmutableStoreOptions one_bucket;
            one_bucket.bucket_capacity = 100000;
            {
                auto store = open_store(dir.path(), one_bucket);
                for (std::size_t i = 0; i < c.entries; ++i) {
                    const auto& e = in_group[i];
                    ASSERT_TRUE(store->put(p1(), e.address, fragment_for(e.payload), e.payload, false));
                }
                ASSERT_TRUE(store->flush(true));
            }
            const auto path = format_bucket_path(dir.path() / "immutable", 0x42, 0);
            const auto size = std::filesystem::file_size(path);
            ASSERT_EQ(size, 16 + c.entries * 100);
            if (c.change > 0) {
                std::ofstream(path, std::ios::binary | std::ios::app) << std::string(static_cast<std::size_t>(c.change), 'x');
            } else if (c.change < 0) {
                std::filesystem::resize_file(path, size - static_cast<std::uintmax_t>(-c.change));
            }
            ImmutableStoreOptions options = one_bucket;
            options.lazy_group_setup = lazy_setup;
            auto store = open_store(dir.path(), options);
            for (std::size_t i = 0; i < c.entries; i += 37) {
                auto q = store->query(p1(), in_group[i].address, kFull);
                ASSERT_TRUE(q) << q.error().display();
                EXPECT_EQ(q.value().second, c.kept ? kFull : kNone) << i;
            }
            auto absent = store->query(p1(), in_group[c.entries == 1200 ? 0 : c.entries].address, kFull);
            ASSERT_TRUE(absent);
            EXPECT_EQ(absent.value().second, c.kept && c.entries == 1200 ? kFull : kNone);
            if (c.kept) {
                auto got = store->get(p1(), in_group[c.entries - 1].address, kFull);
                ASSERT_TRUE(got) << got.error().display();
                EXPECT_EQ(got.value().second, in_group[c.entries - 1].payload);
            }
            EXPECT_EQ(std::filesystem::exists(path), c.kept);
            // A reading store searched the file where it lies exactly when the file's length agrees.
            if (lazy_setup) {
                const BucketSlot* slot = store->group(0x42).existing_slot(0);
                ASSERT_NE(slot, nullptr);
                EXPECT_EQ(slot->bucket.loaded, !c.kept);
                EXPECT_EQ(slot->bucket.view != nullptr, c.kept);
            }
        }
    }
}

// Opens of the store's index files (markers, bucket files, pack files), counted.
class CountingFileIo : public FileIo {
public:
    int open(const char* path, int flags, mode_t mode) override {
        if (std::string_view(path).find("/index/") != std::string_view::npos) opens.fetch_add(1);
        return FileIo::open(path, flags, mode);
    }
    int open_in(const Folder& folder, const char* name, int flags, mode_t mode) override {
        opens.fetch_add(1);
        return FileIo::open_in(folder, name, flags, mode);
    }
    std::atomic<int> opens{0};
};

// A store opened again in the process after one that only read has closed answers as a store
// opened afresh does, whatever changed on disk in between; when nothing did, it opens none of
// the files the closed one had read.
TEST(ImmutableStoreOpen, AReopenedStoreAnswersAsAFreshOneWhateverChangedInBetween) {
    struct Case {
        const char* name;
        // Changes the store at `dir` through another spelling of its folder (another opening,
        // as another process makes it), or its files directly.
        std::function<void(const std::filesystem::path& other, const std::filesystem::path& dir)> change;
        bool reads_again;
    };
    const auto added = content_in_group(0x42, 1'000'000);
    const Case cases[] = {
        {"nothing", [](const std::filesystem::path&, const std::filesystem::path&) {}, false},
        {"another opening writes to a group that was read",
         [&](const std::filesystem::path& other, const std::filesystem::path&) {
             auto store = open_store(other);
             ASSERT_TRUE(store);
             ASSERT_TRUE(store->put(p1(), added.address, fragment_for(added.payload), added.payload, false));
             ASSERT_TRUE(store->flush(true));
         },
         true},
        {"a bucket file cut short in place",
         [](const std::filesystem::path&, const std::filesystem::path& dir) {
             const auto bucket = format_bucket_path(dir / "immutable", 0x43, 0);
             ASSERT_EQ(::truncate(bucket.c_str(), 20), 0);
         },
         true},
        {"a level marker rewritten in place",
         [](const std::filesystem::path&, const std::filesystem::path& dir) {
             const auto level = format_group_path(dir / "immutable", 0x43) / "level";
             const int fd = ::open(level.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "\xff", 1, 0), 1);
             ::close(fd);
         },
         true},
    };
    const auto first = content_in_group(0x42, 1);
    const auto second = content_in_group(0x43, 2);
    // What a store answers for each content: its payload's size, not found, or its failure.
    const auto answers = [&](LocalImmutableStore& store) {
        std::vector<std::string> said;
        for (const auto* c : {&first, &second, &added}) {
            auto asked = store.query(p1(), c->address, kFull);
            if (!asked) {
                said.push_back("failed");
                continue;
            }
            if (asked.value().second == kNone) {
                said.push_back("missing");
                continue;
            }
            auto got = store.get(p1(), c->address, kFull);
            said.push_back(!got ? "failed" : got.value().second == c->payload ? "found" : "other bytes");
        }
        return said;
    };
    ImmutableStoreOptions reading;
    reading.lazy_group_setup = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::filesystem::path other = dir.path().parent_path() / (dir.path().filename().string() + "-other");
        std::filesystem::create_directory_symlink(dir.path(), other);
        {
            auto store = open_store(dir.path());
            ASSERT_TRUE(store);
            for (const auto* s : {&first, &second}) {
                ASSERT_TRUE(store->put(p1(), s->address, fragment_for(s->payload), s->payload, false));
            }
            ASSERT_TRUE(store->flush(true));
        }
        // Past the time within which a folder's next change may keep its times.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            auto store = open_store(dir.path(), reading);
            ASSERT_TRUE(store);
            EXPECT_EQ(answers(*store), (std::vector<std::string>{"found", "found", "missing"}));
        }
        c.change(other, dir.path());
        std::vector<std::string> reopened;
        int opens = 0;
        {
            CountingFileIo counting;
            ScopedFileIo seam(counting);
            auto store = open_store(dir.path(), reading);
            ASSERT_TRUE(store);
            reopened = answers(*store);
            opens = counting.opens.load();
        }
        auto fresh = open_store(other, reading);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(reopened, answers(*fresh));
        EXPECT_EQ(opens > 0, c.reads_again) << opens << " opens";
        std::filesystem::remove(other);
    }
}

TEST(ImmutableStoreOpen, ASecondOpenWaitsForTheFirstToClose) {
    TempDir dir;
    auto first = open_store(dir.path());
    std::atomic<bool> opened{false};
    std::thread second([&] {
        auto store = open_store(dir.path());
        opened = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(opened.load());
    first.reset();
    second.join();
    EXPECT_TRUE(opened.load());
}

TEST(ImmutableStoreOpen, LoadAllReportsAnIncompatibleBucketAndLoadsTheRest) {
    TempDir dir;
    std::vector<store_test::Content> contents;
    {
        auto store = open_store(dir.path());
        for (int i = 0; i < 20; ++i) {
            contents.push_back(content_of(30, 3000 + i));
            ASSERT_TRUE(store->put(context_of(1), contents.back().address, fragment_for(contents.back().payload),
                                   contents.back().payload, false));
        }
        ASSERT_TRUE(store->flush(true));
    }
    auto root = dir.path() / "immutable";
    write_bucket_header(format_bucket_path(root, contents[0].address.hash.bytes[0], 0), 9);
    auto store = open_store(dir.path());
    auto r = store->deserialize_all_buckets();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("Incompatible store version 9"), std::string::npos);
    EXPECT_EQ(store->fragment_count(), 19u);
    EXPECT_TRUE(store->deserialize_all_buckets());
    EXPECT_TRUE(std::filesystem::exists(format_bucket_path(root, contents[0].address.hash.bytes[0], 0)));
}

}  // namespace
