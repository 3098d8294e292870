// Storing one fragment: input checks, the already-stored rule, the leader's reuse,
// compression and upload decisions, the in-flight table, the write tracker, and coalescing
// of concurrent stores (a failing leader never reports success to anyone).
#include <gtest/gtest.h>

#include <thread>

#include "drav_base/runtime/join_set.h"
#include "drav_storage/compression/compress.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/write/in_flight.h"
#include "drav_storage/write/store_fragment.h"
#include "memory_store.h"
#include "test_support.h"

namespace {

using namespace drav_storage;
using content_test::FakeSession;
using content_test::MemoryStore;
using content_test::run;
namespace rt = drav_base::runtime;
namespace k = drav_base::error;

drav_base::Context context_of(std::uint8_t b) {
    drav_base::Context c;
    c.bytes.fill(b);
    return c;
}

struct Leaf {
    SharedBytes bytes;
    drav_base::Address address;
    Fragment header;
};

Leaf make_leaf(std::vector<std::uint8_t> content, drav_base::Context context = context_of(7), std::uint32_t flags = 0) {
    Leaf leaf;
    leaf.address = drav_base::Address(hash::hash_slice(content), context);
    leaf.header = Fragment{flags, static_cast<std::uint32_t>(content.size()), content.size()};
    leaf.bytes = SharedBytes(std::move(content));
    return leaf;
}

rt::Task<Result<WriteResult, StorageError>> store_leaf(const Leaf& leaf, std::shared_ptr<MemoryStore> store,
                                                  std::shared_ptr<StorageSession> session = nullptr,
                                                  std::shared_ptr<WriteTracker> tracker = nullptr,
                                                  bool keep_local = false, drav_base::Context partition = context_of(1)) {
    return store_fragment(leaf.bytes, partition, leaf.address, leaf.header, std::nullopt, std::move(store),
                          std::move(session), std::move(tracker), keep_local);
}

const drav_base::Context kPartition = context_of(1);

struct InputCase {
    const char* name;
    Leaf leaf;
    std::string message;
};

TEST(StoreFragment, RefusesInvalidInputsAndStoresNothing) {
    auto store = std::make_shared<MemoryStore>();
    Leaf zero_hash = make_leaf({1, 2, 3});
    zero_hash.address.hash = drav_base::Hash();
    Leaf empty = make_leaf({});
    Leaf zero_payload = make_leaf({1, 2, 3});
    zero_payload.header.size_payload = 0;
    Leaf oversized = make_leaf(std::vector<std::uint8_t>(262145, 1));
    Leaf mismatch = make_leaf(std::vector<std::uint8_t>(100, 1));
    mismatch.header.size_payload = 99;
    const std::vector<InputCase> cases = {
        {"zero hash", zero_hash, "zero size or zero hash buffers can not be stored"},
        {"empty content", empty, "zero size or zero hash buffers can not be stored"},
        {"zero size_payload", zero_payload, "zero size or zero hash buffers can not be stored"},
        {"oversized", oversized, "Oversized: fragment size_payload 262145 exceeds FRAGMENT_SIZE_THRESHOLD 262144 on store_fragment"},
        {"length mismatch", mismatch, "store_fragment buffer length mismatch: buffer 100 vs size_payload 99"},
    };
    for (const auto& c : cases) {
        auto result = run(store_leaf(c.leaf, store));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
    }
    EXPECT_NE(run(store_leaf(oversized, store)).error().get<k::Oversized>(), nullptr);
    EXPECT_EQ(store->puts, 0);
    // A list far longer than one fragment with a small payload is fine.
    Leaf list = make_leaf(content_test::random_bytes(80, 3));
    list.header = Fragment{FLAG_FRAGMENTED, 80, 10'000'000};
    EXPECT_TRUE(run(store_leaf(list, store)));
}

TEST(StoreFragment, InlineResultIsTheRecordedHeader) {
    auto store = std::make_shared<MemoryStore>();
    Leaf leaf = make_leaf(content_test::compressible_bytes(20000, 1), context_of(7), 0x30000);
    auto result = run(store_leaf(leaf, store));
    ASSERT_TRUE(result);
    const Fragment& recorded = result.value().second;
    EXPECT_EQ(recorded.flags, 0x30000u | FLAG_ZSTD);
    EXPECT_LT(recorded.size_payload, 20000u);
    auto record = store->record(kPartition, leaf.address);
    ASSERT_TRUE(record && record->payload);
    EXPECT_EQ(record->header, recorded);
    auto decoded = decompress(record->header, record->payload->span());
    EXPECT_EQ(decoded.value().second, ByteBuffer(leaf.bytes.span().begin(), leaf.bytes.span().end()));
}

struct SkipCase {
    const char* name;
    std::uint32_t stored_flags;  // as the store reports them
    bool keep_local;
    bool with_session;
    bool leader_runs;
};

TEST(StoreFragment, AlreadyStoredRuleDecidesWhetherALeaderRuns) {
    const std::vector<SkipCase> cases = {
        {"payload local, keep_local, no session", FLAG_PAYLOAD_LOCAL, true, false, false},
        {"payload local, session, remote lacks it", FLAG_PAYLOAD_LOCAL, false, true, true},
        {"payload local and remote, session", FLAG_PAYLOAD_LOCAL | FLAG_REMOTE_HELD, true, true, false},
        {"only on the remote, keep_local", FLAG_REMOTE_HELD, true, true, true},
        {"only on the remote, not keep_local", FLAG_REMOTE_HELD, false, true, false},
    };
    for (const auto& c : cases) {
        auto memory = std::make_shared<MemoryStore>();
        Leaf leaf = make_leaf(content_test::random_bytes(1000, 4));
        Fragment stored_header{c.stored_flags & ~FLAG_PAYLOAD_LOCAL, 1000, 1000};
        memory->insert(kPartition, leaf.address, stored_header,
                       (c.stored_flags & FLAG_PAYLOAD_LOCAL) ? std::optional<SharedBytes>(leaf.bytes) : std::nullopt);
        auto session = c.with_session ? std::make_shared<FakeSession>() : nullptr;
        auto result = run(store_leaf(leaf, memory, session, nullptr, c.keep_local));
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(memory->puts > 0, c.leader_runs) << c.name;
        if (!c.leader_runs) {
            EXPECT_EQ(result.value().second.flags, c.stored_flags) << c.name;
        }
    }
}

TEST(StoreLeader, ReusesAVerifiedCopyOfTheSameHashFromAnotherPartition) {
    auto memory = std::make_shared<MemoryStore>();
    auto content = content_test::compressible_bytes(30000, 2);
    Leaf leaf = make_leaf(content);
    drav_storage::ByteBuffer out;
    out.reserve(compress_bound(30000, ModeLz4));
    auto lz4 = compress_into(leaf.header, content, ModeLz4, std::move(out)).value();
    memory->insert(context_of(9), leaf.address, lz4.first, lz4.second);

    auto result = run(store_leaf(leaf, memory));
    ASSERT_TRUE(result);
    // The stored LZ4 copy was adopted: no zstd compression of our own.
    EXPECT_EQ(result.value().second.flags, FLAG_LZ4);
    EXPECT_EQ(memory->record(kPartition, leaf.address)->payload, lz4.second);
}

TEST(StoreLeader, ACopyThatDoesNotMatchItsHashIsNotReused) {
    auto memory = std::make_shared<MemoryStore>();
    Leaf leaf = make_leaf(content_test::compressible_bytes(30000, 2));
    auto damaged = content_test::compressible_bytes(30000, 3);
    memory->insert(context_of(9), leaf.address, leaf.header, SharedBytes(damaged));
    auto result = run(store_leaf(leaf, memory));
    ASSERT_TRUE(result);
    EXPECT_EQ(result.value().second.flags, FLAG_ZSTD);
    auto record = memory->record(kPartition, leaf.address);
    EXPECT_EQ(hash::hash_fragment(record->header, record->payload->span()).value(), leaf.address.hash);
}

TEST(StoreLeader, WithoutSessionTheRemoteBitAndUndefinedBitsAreCleared) {
    auto memory = std::make_shared<MemoryStore>();
    Leaf leaf = make_leaf(content_test::random_bytes(5000, 6), context_of(7), FLAG_REMOTE_HELD | 0x400 | 0x400000);
    auto result = run(store_leaf(leaf, memory));
    ASSERT_TRUE(result);
    // Incompressible: stored raw, with the caller's header minus the cleared bits.
    EXPECT_EQ(result.value().second, (Fragment{0, 5000, 5000}));
    EXPECT_EQ(memory->record(kPartition, leaf.address)->payload, leaf.bytes);
}

struct UploadCase {
    const char* name;
    std::vector<std::optional<ProtocolError>> answers;
    bool keep_local;
    int expected_calls;
    bool remote_bit;
    bool local_payload;
};

TEST(StoreLeader, UploadOutcomesDecideTheLocalRecord) {
    std::vector<UploadCase> cases;
    cases.push_back({"uploaded, not kept locally", {}, false, 1, true, false});
    cases.push_back({"uploaded, kept locally", {}, true, 1, true, true});
    cases.push_back({"refused: recorded locally, no retry", {ProtocolError(k::NotAuthorized{})}, false, 1, false, true});
    cases.push_back(
        {"slowed down twice, then uploaded", {ProtocolError(k::SlowDown{}), ProtocolError(k::SlowDown{})}, false, 3,
         true, false});
    for (auto& c : cases) {
        auto memory = std::make_shared<MemoryStore>();
        auto session = std::make_shared<FakeSession>();
        for (auto& a : c.answers) session->answers.push_back(std::move(a));
        Leaf leaf = make_leaf(content_test::compressible_bytes(9000, 8));
        auto result = run(store_leaf(leaf, memory, session, nullptr, c.keep_local));
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(session->calls, c.expected_calls) << c.name;
        EXPECT_EQ((result.value().second.flags & FLAG_REMOTE_HELD) != 0, c.remote_bit) << c.name;
        auto record = memory->record(kPartition, leaf.address);
        ASSERT_TRUE(record) << c.name;
        EXPECT_EQ(record->payload.has_value(), c.local_payload) << c.name;
        if (c.remote_bit) {
            // The remote received the compressed form, before the remote bit was set.
            ASSERT_EQ(session->received.size(), 1u);
            Fragment sent = record->header;
            sent.flags &= ~FLAG_REMOTE_HELD;
            EXPECT_EQ(std::get<1>(session->received[0]), sent);
        }
    }
}

TEST(StoreLeader, ALocalStoreFailureFailsTheLeader) {
    auto memory = std::make_shared<MemoryStore>();
    memory->fail_puts = true;
    auto result = run(store_leaf(make_leaf(content_test::random_bytes(100, 1)), memory));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "store put failed: disk full");
}

TEST(StoreLeader, ALocalSlowDownIsWaitedOutAndRetried) {
    auto memory = std::make_shared<MemoryStore>();
    memory->slow_downs = 2;
    Leaf leaf = make_leaf(content_test::random_bytes(100, 2));
    const auto start = std::chrono::steady_clock::now();
    auto result = run(store_leaf(leaf, memory));
    ASSERT_TRUE(result);
    // Two waits of the storage back-off: 50 ms, then 100 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_TRUE(memory->record(kPartition, leaf.address));
}

TEST(StoreLeader, CompressionModeChoosesTheCodec) {
    struct Row {
        std::uint32_t mode;
        std::uint32_t codec;
    };
    for (const Row& row : {Row{1, 0}, Row{2, FLAG_LZ4}, Row{3, 0}, Row{4, FLAG_ZSTD}, Row{0, FLAG_ZSTD},
                           Row{9, FLAG_ZSTD}}) {
        COMPRESSION_MODE = row.mode;
        auto memory = std::make_shared<MemoryStore>();
        auto result = run(store_leaf(make_leaf(content_test::compressible_bytes(8000, row.mode)), memory));
        ASSERT_TRUE(result);
        EXPECT_EQ(result.value().second.flags & 0xFE, row.codec) << "mode " << row.mode;
    }
    COMPRESSION_MODE = 0;
    // A list is never compressed.
    auto memory = std::make_shared<MemoryStore>();
    Leaf list = make_leaf(std::vector<std::uint8_t>(8000, 0));
    list.header.flags = FLAG_FRAGMENTED;
    EXPECT_EQ(run(store_leaf(list, memory)).value().second.flags, FLAG_FRAGMENTED);
}

TEST(StoreLeader, AFailingQueryReadsAsNoMatch) {
    MemoryStore memory;
    memory.fail_queries = true;
    auto [header, match] = query_match_full(memory, kPartition, make_leaf({1}).address);
    EXPECT_EQ(header, Fragment{});
    EXPECT_EQ(match, StoreMatch::MatchNone);
}

TEST(InFlight, OneLeaderPerKeyAndWaitersWakeWhenItEnds) {
    Leaf leaf = make_leaf({1, 2, 3, 9});
    auto first = try_acquire_in_flight(kPartition, leaf.address);
    ASSERT_TRUE(std::holds_alternative<StoreInFlightGuard>(first));
    auto second = try_acquire_in_flight(kPartition, leaf.address);
    ASSERT_TRUE(std::holds_alternative<CancellationToken>(second));
    auto other_partition = try_acquire_in_flight(context_of(2), leaf.address);
    EXPECT_TRUE(std::holds_alternative<StoreInFlightGuard>(other_partition));

    auto waiter = rt::spawn(wait_for_store_in_flight(kPartition, leaf.address));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waiter.is_finished());
    first = CancellationToken();  // drops the guard
    run(std::move(waiter));
    EXPECT_TRUE(std::get<CancellationToken>(second).is_cancelled());
    auto third = try_acquire_in_flight(kPartition, leaf.address);
    EXPECT_TRUE(std::holds_alternative<StoreInFlightGuard>(third));
    run(wait_for_store_in_flight(context_of(3), leaf.address));  // nothing in flight: at once
}

rt::Task<Result<WriteResult, StorageError>> failing_leader(std::string text, std::chrono::milliseconds delay) {
    co_await rt::sleep_for(delay);
    co_return Err(StorageError::internal(std::move(text)));
}

rt::Task<Status<StorageError>> succeeding_follower() { co_return Status<StorageError>{}; }

TEST(WriteTracker, AwaitsEveryTaskAndReturnsTheFirstFailure) {
    EXPECT_TRUE(run(WriteTracker::await_all(std::make_shared<WriteTracker>())));

    auto tracker = std::make_shared<WriteTracker>();
    tracker->register_follower(succeeding_follower());
    tracker->spawn_leader(failing_leader("first", std::chrono::milliseconds(1)));
    tracker->spawn_leader(failing_leader("second", std::chrono::milliseconds(200)));
    auto result = run(WriteTracker::await_all(std::move(tracker)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "first");

    // A task that finished before the wait started left its notification behind.
    auto done_early = std::make_shared<WriteTracker>();
    done_early->register_follower(succeeding_follower());
    while (done_early->pending() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(run(WriteTracker::await_all(std::move(done_early))));
}

TEST(WriteTracker, RefusesToWaitWhileAnotherHandleLives) {
    auto tracker = std::make_shared<WriteTracker>();
    auto clone = tracker;
    auto result = run(WriteTracker::await_all(std::move(tracker)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "WriteTracker::await_all called while another Arc handle is live");
    EXPECT_TRUE(run(WriteTracker::await_all(std::move(clone))));
}

// Concurrent stores of one fragment: the session holds the first upload until every writer
// has arrived.
class Coalescing : public ::testing::Test {
protected:
    std::shared_ptr<MemoryStore> memory = std::make_shared<MemoryStore>();
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    Leaf leaf = make_leaf(content_test::compressible_bytes(100000, 5));

    void SetUp() override { session->gate.emplace(); }

    // Lets the held upload go once `writers` have been started and the leader waits in it.
    void release_after_leader_arrived() {
        while (session->calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        session->gate->cancel();
    }

    std::vector<Result<WriteResult, StorageError>> inline_writers(int count) {
        rt::JoinSet<Result<WriteResult, StorageError>> set;
        for (int i = 0; i < count; ++i) set.spawn(store_leaf(leaf, memory, session));
        release_after_leader_arrived();
        return run([](rt::JoinSet<Result<WriteResult, StorageError>>& s)
                       -> rt::Task<std::vector<Result<WriteResult, StorageError>>> {
            std::vector<Result<WriteResult, StorageError>> out;
            while (auto h = co_await s.join_next()) out.push_back(h->get());
            co_return out;
        }(set));
    }
};

TEST_F(Coalescing, InlineWritersShareOneLeader) {
    auto results = inline_writers(8);
    ASSERT_EQ(results.size(), 8u);
    for (auto& r : results) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r.value().second.flags & (FLAG_REMOTE_HELD | FLAG_ZSTD), FLAG_REMOTE_HELD | FLAG_ZSTD);
    }
    EXPECT_EQ(session->calls, 1);
    EXPECT_EQ(memory->puts, 1);
}

TEST_F(Coalescing, AFailingLeaderFailsEveryInlineWaiter) {
    memory->fail_puts = true;
    auto results = inline_writers(8);
    ASSERT_EQ(results.size(), 8u);
    int leader_errors = 0, waiter_errors = 0;
    for (auto& r : results) {
        ASSERT_FALSE(r);
        const std::string text = r.error().message();
        if (text == "store put failed: disk full") ++leader_errors;
        if (text == "leader upload failed for " + leaf.address.to_string()) ++waiter_errors;
    }
    EXPECT_GE(leader_errors, 1);
    EXPECT_EQ(leader_errors + waiter_errors, 8);
}

TEST_F(Coalescing, DispatchedWritersStoreOnceAndAwaitAllSucceeds) {
    auto tracker = std::make_shared<WriteTracker>();
    for (int i = 0; i < 16; ++i) {
        auto r = run(store_leaf(leaf, memory, session, tracker));
        ASSERT_TRUE(r);
        EXPECT_EQ(r.value().second, leaf.header);  // the input header: the store is only arranged
    }
    EXPECT_EQ(tracker->pending(), 16u);
    release_after_leader_arrived();
    EXPECT_TRUE(run(WriteTracker::await_all(std::move(tracker))));
    EXPECT_EQ(session->calls, 1);
    EXPECT_EQ(memory->puts, 1);
    EXPECT_TRUE(memory->record(kPartition, leaf.address));
}

TEST_F(Coalescing, ADispatchedFailingLeaderFailsAwaitAll) {
    memory->fail_puts = true;
    auto tracker = std::make_shared<WriteTracker>();
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(run(store_leaf(leaf, memory, session, tracker)));
    release_after_leader_arrived();
    auto result = run(WriteTracker::await_all(std::move(tracker)));
    ASSERT_FALSE(result);
    const std::string text = result.error().message();
    EXPECT_TRUE(text == "store put failed: disk full" || text == "leader upload failed for " + leaf.address.to_string())
        << text;
}

TEST_F(Coalescing, TheSameAddressInTwoPartitionsHasTwoLeaders) {
    session->gate.reset();
    auto tracker = std::make_shared<WriteTracker>();
    ASSERT_TRUE(run(store_leaf(leaf, memory, session, tracker, false, context_of(1))));
    ASSERT_TRUE(run(store_leaf(leaf, memory, session, tracker, false, context_of(2))));
    EXPECT_TRUE(run(WriteTracker::await_all(std::move(tracker))));
    EXPECT_EQ(memory->puts, 2);
}

}  // namespace
