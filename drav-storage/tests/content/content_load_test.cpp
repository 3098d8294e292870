// Loading one fragment: what the options ask of a stored copy (content or stored form,
// checked or not), where a copy comes from (local record, a record of the same hash elsewhere,
// the remote session), how remote failures become storage kinds, how a corrupt copy is
// replaced or healed, when a fetched copy is recorded, and that concurrent readers of a missing
// fragment fetch it once.
#include <gtest/gtest.h>

#include <thread>

#include "../log_capture.h"
#include "drav_base/runtime/channel.h"
#include "drav_storage/compression/compress.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/read/decompress_and_verify.h"
#include "drav_storage/read/load_fragment.h"
#include "drav_storage/read/read_into_file.h"
#include "drav_storage/read/read_object.h"
#include "drav_storage/write/in_flight.h"
#include "drav_storage/write/write_content.h"
#include "memory_store.h"
#include "read_support.h"
#include "test_support.h"

namespace {

using namespace drav_storage;
using content_test::FakeSession;
using content_test::MemoryStore;
using content_test::run;
namespace rt = drav_base::runtime;
namespace kinds = drav_base::error;

// Contexts filled with different bytes compare unequal, which is all the tests need of them.
drav_base::Context context_of(std::uint8_t b) {
    drav_base::Context c;
    c.bytes.fill(b);
    return c;
}

const drav_base::Context kPartition = context_of(1);
const drav_base::Context kOtherPartition = context_of(2);
const drav_base::Context kContext = context_of(7);

// Copies the bytes into a vector so that comparisons go by content and not by buffer.
std::vector<std::uint8_t> bytes_of(const SharedBytes& b) { return {b.data(), b.data() + b.size()}; }

// A fragment in its stored form, addressed by the hash of its content.
struct StoredForm {
    // The hash covers the uncompressed content whatever the mode, so a compressed and a raw form
    // of the same content share one address.
    drav_base::Address address;
    Fragment header;
    SharedBytes payload;
    std::vector<std::uint8_t> content;
};

// Builds the header, payload and address that a store would hold for the content. The extra flags
// enter through the raw header, before compression, so they are part of what the codec step
// receives.
StoredForm stored_form(std::vector<std::uint8_t> content, std::uint32_t mode, std::uint32_t extra_flags = 0) {
    StoredForm out;
    out.address = drav_base::Address(hash::hash_slice(content), kContext);
    out.content = content;
    Fragment raw{extra_flags, static_cast<std::uint32_t>(content.size()), content.size()};
    // Without a codec the payload is the content itself and both sizes in the header are equal.
    if (mode == ModeNone) {
        out.header = raw;
        out.payload = SharedBytes(content);
        return out;
    }
    ByteBuffer output;
    // Reserves the codec's upper bound for this size up front, since compressed output can be
    // larger than its input.
    output.reserve(compress_bound(content.size(), mode));
    auto compressed = compress_into(raw, content, mode, std::move(output));
    // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function
    // returning void.
    EXPECT_TRUE(compressed) << compressed.error().message();
    out.header = compressed.value().first;
    out.payload = compressed.value().second;
    return out;
}

// Flips one bit in a copy, leaving the original payload whole for later comparison. The position
// must lie inside the payload, so an empty one cannot be passed.
SharedBytes flipped(const SharedBytes& bytes, std::size_t at = 0) {
    std::vector<std::uint8_t> v = bytes_of(bytes);
    v[at] ^= 0x10;
    return SharedBytes(std::move(v));
}

ReadOptions options_with(bool decompressed, bool verify) {
    ReadOptions o;
    o.decompressed = decompressed;
    o.verify = verify;
    return o;
}

TEST(DecompressAndVerify, OptionsDecideWhatComesBack) {
    const auto text = content_test::compressible_bytes(50000, 1);
    const StoredForm zstd = stored_form(text, ModeZstd);
    const StoredForm lz4 = stored_form(text, ModeLz4);
    const StoredForm raw = stored_form(content_test::random_bytes(1000, 2), ModeNone);
    const StoredForm empty = stored_form({}, ModeNone);
    // The list flag goes on random bytes that are no real list. That is enough here, because the
    // payload is only hashed and not walked.
    const StoredForm list = stored_form(content_test::random_bytes(80, 3), ModeNone, FLAG_FRAGMENTED);
    // 32767 is one byte under 32 KiB and takes the inline path, while the 50000-byte forms above
    // lie beyond it.
    const StoredForm small_zstd = stored_form(content_test::compressible_bytes(32767, 4), ModeZstd);
    // A valid hash of other content under the same context, so a case using it can differ from its
    // form in the hash alone.
    const drav_base::Address elsewhere(hash::hash_slice(std::string_view("another content")), kContext);

    // Stored means header and payload come back untouched, Content means the decompressed bytes
    // with a matching header, and Failure means an internal error.
    enum class Back { Stored, Content, Failure };
    struct Case {
        const char* name;
        const StoredForm* form;
        SharedBytes payload;
        drav_base::Address address;
        ReadOptions options;
        Back back;
        const char* failure;  // the start of the failure's text
    };
    // Each row pairs a form with options and perhaps a damaged payload or a foreign address. Rows
    // that expect success despite damage or a wrong address show which check the options turned
    // off. The failing zstd row damages byte 0, the start of the frame, with verify clear, so the
    // error comes from decoding and not from the hash.
    const Case cases[] = {
        {"nothing asked: a damaged payload passes as stored", &zstd, flipped(zstd.payload, 20), zstd.address,
         options_with(false, false), Back::Stored, nullptr},
        {"verify only: zstd is checked and handed back stored", &zstd, zstd.payload, zstd.address,
         options_with(false, true), Back::Stored, nullptr},
        {"decompress only: lz4 content is not hashed", &lz4, lz4.payload, elsewhere, options_with(true, false),
         Back::Content, nullptr},
        {"both on zstd", &zstd, zstd.payload, zstd.address, options_with(true, true), Back::Content, nullptr},
        {"decoded inline below 32 KiB", &small_zstd, small_zstd.payload, small_zstd.address, options_with(true, true),
         Back::Content, nullptr},
        {"a list is hashed as it is", &list, list.payload, list.address, options_with(true, true), Back::Stored,
         nullptr},
        {"an empty raw leaf", &empty, empty.payload, empty.address, options_with(true, true), Back::Stored, nullptr},
        {"a raw leaf of another hash", &raw, raw.payload, elsewhere, options_with(false, true), Back::Failure,
         "fragment hash mismatch, got "},
        {"a damaged raw leaf", &raw, flipped(raw.payload), raw.address, options_with(true, true), Back::Failure,
         "fragment hash mismatch, got "},
        {"a compressed leaf whose content is another", &zstd, zstd.payload, elsewhere, options_with(true, true),
         Back::Failure, "fragment hash mismatch, got "},
        {"a zstd frame that does not decode", &zstd, flipped(zstd.payload, 0), zstd.address,
         options_with(true, false), Back::Failure, "failed to decompress fragment: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = run(read::decompress_and_verify(c.options, c.address, c.form->header, c.payload));
        if (c.back == Back::Failure) {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().is_internal());
            // rfind with position 0 tests for a prefix. The rest of the text varies, for instance
            // with the computed hash.
            EXPECT_EQ(got.error().message().rfind(c.failure, 0), 0u) << got.error().message();
            // A failed result has no value, so the checks below must not run for it.
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        if (c.back == Back::Stored) {
            EXPECT_EQ(got.value().first, c.form->header);
            // Compared with the payload passed in, not the form's own, so the damaged row also
            // shows that nothing was repaired on the way.
            EXPECT_EQ(bytes_of(got.value().second), bytes_of(c.payload));
        } else {
            // Once the payload is decompressed the header has to follow: codec bits cleared and
            // size_payload raised to size_content. A header left as stored would make the next
            // reader decompress plain bytes.
            EXPECT_EQ(got.value().first.flags & FLAG_COMPRESSION_BITS, 0u);
            EXPECT_EQ(got.value().first.size_payload, got.value().first.size_content);
            EXPECT_EQ(bytes_of(got.value().second), c.form->content);
        }
    }
    // The mismatch names the hash that was computed.
    auto mismatch = run(read::decompress_and_verify(options_with(true, true), elsewhere, raw.header, raw.payload));
    // The text carries the hash of the bytes received, which here is the raw leaf's own, and not
    // the hash that was asked for.
    EXPECT_EQ(mismatch.error().message(), "fragment hash mismatch, got " + raw.address.hash.to_string());
}

TEST(DecompressAndVerify, CodecsThisBuildLacksAreNotSupported) {
    const StoredForm raw = stored_form(content_test::random_bytes(100, 5), ModeNone);
    // Verify is clear below, so the refusal comes from the codec bits and cannot be a hash
    // mismatch on the unchanged payload.
    for (std::uint32_t codec : {FLAG_QUARN, 0x10u, 0x80u}) {
        Fragment header = raw.header;
        header.flags |= codec;
        auto got = run(read::decompress_and_verify(options_with(true, false), raw.address, header, raw.payload));
        ASSERT_FALSE(got) << codec;
        EXPECT_TRUE(got.error().get<kinds::NotSupported>()) << got.error().message();
    }
}

// gtest builds a new fixture for each test, so store and session start empty every time. Within
// one test they are shared by all its cases, which is why loops reset counters or use new content.
class Loading : public ::testing::Test {
protected:
    // Loads from kPartition and waits for the result. Without a session a null pointer is passed,
    // so only the local store can answer.
    read::LoadResult load(const drav_base::Address& address, ReadOptions options = ReadOptions{},
                          bool with_session = true) {
        return run(read::load_fragment(store, kPartition, address, options, with_session ? session : nullptr));
    }

    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
};

TEST_F(Loading, AllZeroHashIsTheEmptyObjectWithoutAnyCall) {
    ReadOptions nothing;
    nothing.use_local = nothing.use_remote = false;
    for (const ReadOptions& options : {ReadOptions{}, nothing}) {
        // Store and session are both null, so the answer has to come before either is used. The
        // second round also turns both sources off, which must not turn the empty object into a
        // missing one.
        auto got = run(read::load_fragment(nullptr, kPartition, drav_base::Address({}, kContext), options, nullptr));
        ASSERT_TRUE(got);
        EXPECT_EQ(got.value().first, Fragment{});
        EXPECT_TRUE(got.value().second.empty());
    }
}

TEST_F(Loading, RecordOfTheSameHashUnderAnotherPartition) {
    const StoredForm leaf = stored_form(content_test::random_bytes(3000, 6), ModeNone);
    store->insert(kOtherPartition, leaf.address, leaf.header, leaf.payload);
    // The remote holds the same leaf, so the get counter tells which source answered.
    session->hold(leaf.address, leaf.header, leaf.payload);
    struct Case {
        bool isolation;
        bool with_session;
        bool found;
        int remote_gets;
    };
    // Without isolation the other partition's record serves and the remote is not asked. With
    // isolation that record is passed over: the load fails when there is no session and costs one
    // get when there is.
    for (const Case c : {Case{false, false, true, 0}, Case{true, false, false, 0}, Case{true, true, true, 1}}) {
        session->gets = 0;
        ReadOptions options;
        options.local_isolation = c.isolation;
        auto got = load(leaf.address, options, c.with_session);
        EXPECT_EQ(bool(got), c.found) << c.isolation << c.with_session;
        if (got) {
            EXPECT_EQ(bytes_of(got.value().second), leaf.content);
        } else {
            // The hidden record is reported like an absent one, so the error does not reveal that
            // another partition has it.
            EXPECT_TRUE(got.error().get<kinds::AddressNotFound>());
        }
        EXPECT_EQ(session->gets, c.remote_gets);
    }
}

TEST_F(Loading, CorruptLocalCopyIsReplacedByTheRemoteOne) {
    const StoredForm leaf = stored_form(content_test::compressible_bytes(70000, 7), ModeZstd);
    // The header stays right and only one payload bit is wrong, so the damage shows when the copy
    // is decoded or checked and not at lookup.
    store->insert(kPartition, leaf.address, leaf.header, flipped(leaf.payload, 40));
    session->hold(leaf.address, leaf.header, leaf.payload);

    ReadOptions local_only;
    local_only.use_remote = false;
    // With the remote off there is nothing to replace the copy with. The caller sees a missing
    // address and not the hash or codec error.
    auto refused = load(leaf.address, local_only);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().get<kinds::AddressNotFound>()) << refused.error().message();

    auto got = load(leaf.address);  // cache_local is clear
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(bytes_of(got.value().second), leaf.content);
    EXPECT_TRUE(got.value().first.flags & FLAG_REMOTE_HELD);
    auto record = store->record(kPartition, leaf.address);
    ASSERT_TRUE(record && record->payload);
    // The damaged record was overwritten with the fetched copy although caching was not asked for.
    // Otherwise each later read would meet the same damage and fetch again.
    EXPECT_EQ(bytes_of(*record->payload), bytes_of(leaf.payload));
    // The record keeps the compressed form and its codec bits, while the caller above got
    // decompressed content. The remote flag is added to both.
    EXPECT_EQ(record->header.flags, leaf.header.flags | FLAG_REMOTE_HELD);
}

TEST_F(Loading, UndecodableLocalCopyIsNotFetchedAgain) {
    StoredForm leaf = stored_form(content_test::random_bytes(500, 8), ModeNone);
    // The codec bit makes the copy unreadable for this build without damaging it. Such a copy is
    // not treated as corrupt, so the load must end here.
    leaf.header.flags |= FLAG_QUARN;
    store->insert(kPartition, leaf.address, leaf.header, leaf.payload);
    // The remote has a readable raw copy of the same leaf. Zero gets therefore means that the
    // loader chose not to ask.
    session->hold(leaf.address, stored_form(leaf.content, ModeNone).header, leaf.payload);
    auto got = load(leaf.address);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().get<kinds::NotSupported>());
    EXPECT_EQ(session->gets, 0);
}

TEST_F(Loading, RemoteFailuresBecomeStorageKinds) {
    const StoredForm leaf = stored_form(content_test::random_bytes(700, 9), ModeNone);
    using P = ProtocolError;
    struct Case {
        const char* name;
        // Scripted replies, one used up by each get. When they run out the session serves the leaf
        // it holds, so two SlowDown replies lead to success on the third get.
        std::vector<std::optional<P>> answers;
        bool found;
        const char* kind;  // of the failure
        int gets;
        int resets;
    };
    // SlowDown is retried on the same connection, so resets stays 0. Maintenance causes a reset
    // before the next get: one reply gives 2 gets and 1 reset. With six replies the load stops
    // after 5 resets, and the sixth get's failure becomes the result.
    const std::vector<Case> cases = {
        {"not found", {P(kinds::NotFound{})}, false, "AddressNotFound", 1, 0},
        {"no remote", {P(kinds::NoRemote{})}, false, "AddressNotFound", 1, 0},
        {"disconnected ends at once", {P(kinds::Disconnected{})}, false, "Disconnected", 1, 0},
        {"slow down is waited out", {P(kinds::SlowDown{}), P(kinds::SlowDown{})}, true, "", 3, 0},
        {"one reconnection", {P(kinds::Maintenance{})}, true, "", 2, 1},
        {"five reconnections, then not connected",
         std::vector<std::optional<P>>(6, P(kinds::Maintenance{})),
         false,
         "NotConnected",
         6,
         5},
    };
    session->hold(leaf.address, leaf.header, leaf.payload);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The session serves all cases, so its counters start over. The store needs no clearing:
        // caching is off by default and the leaf lacks the keep-local flag, so a successful case
        // leaves no record that would answer the next one.
        session->gets = 0;
        session->resets = 0;
        session->get_answers.assign(c.answers.begin(), c.answers.end());
        // A difference is checked and not zero, so the test does not depend on what else the
        // process is fetching.
        const std::uint64_t in_flight = read::remote_fetch_inflight();
        auto got = load(leaf.address);
        EXPECT_EQ(bool(got), c.found);
        if (!got) {
            // The debug text starts with the name of the error kind, which lets the table hold
            // kinds as plain strings.
            EXPECT_EQ(got.error().debug().rfind(c.kind, 0), 0u) << got.error().debug();
        }
        EXPECT_EQ(session->gets, c.gets);
        EXPECT_EQ(session->resets, c.resets);
        // The count must come back down on every outcome, failures included.
        EXPECT_EQ(read::remote_fetch_inflight(), in_flight);
    }
    session->get_answers.assign(6, P(kinds::Maintenance{}));
    // The message joins the storage kind with the remote's own reason for the last failure.
    EXPECT_EQ(load(leaf.address).error().message(), "Not connected to remote: Server is in maintenance mode");
}

TEST_F(Loading, FetchedCopyIsRecordedWhenAskedOrMarked) {
    struct Case {
        bool cache_local;
        bool keep_local_bit;
        bool recorded;
    };
    // Each case gets content of its own, and so an address of its own. A record left by an earlier
    // case cannot satisfy a later one.
    std::uint8_t seed = 10;
    // Either the caller's cache_local or the fragment's own keep-local flag is enough to record
    // the copy. With neither, the fetch leaves no trace in the store.
    for (const Case c : {Case{false, false, false}, Case{true, false, true}, Case{false, true, true}}) {
        const StoredForm leaf =
            stored_form(content_test::compressible_bytes(9000, seed++), ModeZstd, c.keep_local_bit ? FLAG_KEEP_LOCAL : 0);
        session->hold(leaf.address, leaf.header, leaf.payload);
        ReadOptions options;
        options.cache_local = c.cache_local;
        ASSERT_TRUE(load(leaf.address, options));
        auto record = store->record(kPartition, leaf.address);
        EXPECT_EQ(record.has_value(), c.recorded) << c.cache_local << c.keep_local_bit;
        if (record) {
            // Recorded as fetched: still compressed, marked as held by the remote.
            EXPECT_EQ(record->header.flags, leaf.header.flags | FLAG_REMOTE_HELD);
            EXPECT_EQ(bytes_of(*record->payload), bytes_of(leaf.payload));
        }
    }
}

TEST_F(Loading, DamagedRemoteCopyIsHealedOnce) {
    struct Case {
        const char* name;
        // healing_works makes the next get return whole bytes. healing_claimed_only makes the
        // session report success while the copy stays damaged.
        bool healing_works;
        bool healing_claimed_only;
        bool found;
        int gets;
        std::vector<std::pair<std::uint32_t, const char*>> lines;  // level, start of text
    };
    // A refused heal ends the load after the first get. A reported heal leads to one more get, and
    // that copy is checked again: if it is still wrong the load fails without asking for a second
    // heal.
    const Case cases[] = {
        {"healed", true, false, true, 2, {{4, "Attempting heal."}, {2, "Server healed fragment "}}},
        {"not healed", false, false, false, 1, {{4, "Attempting heal."}, {5, "Server did not heal fragment "}}},
        {"still corrupt after the heal",
         false,
         true,
         false,
         2,
         {{4, "Attempting heal."}, {2, "Server healed fragment "}, {5, "still corrupt after heal: "}}},
    };
    std::uint8_t seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StoredForm leaf = stored_form(content_test::random_bytes(5000, seed++), ModeNone);
        // The damage list, the healing switches and the counters belong to one case, so each has
        // its own session.
        auto fresh = std::make_shared<FakeSession>();
        fresh->hold(leaf.address, leaf.header, leaf.payload);
        fresh->damaged.push_back(leaf.address.hash);
        fresh->healing_works = c.healing_works;
        fresh->healing_claimed_only = c.healing_claimed_only;
        // The capture has to exist before the load starts, or the first lines would be missed.
        store_test::LogCapture logs;
        auto got = run(read::load_fragment(store, kPartition, leaf.address, ReadOptions{}, fresh));
        EXPECT_EQ(bool(got), c.found);
        if (got) {
            EXPECT_EQ(bytes_of(got.value().second), leaf.content);
        } else {
            // After a failed heal the caller still gets the original hash mismatch and no separate
            // healing error.
            EXPECT_EQ(got.error().message().rfind("fragment hash mismatch, got ", 0), 0u);
        }
        EXPECT_EQ(fresh->gets, c.gets);
        // One verify request in every case, including the one where the copy is still corrupt
        // afterwards.
        EXPECT_EQ(fresh->verifies, 1);
        std::vector<std::pair<std::uint32_t, std::string>> seen;
        // Lines from other targets and those below level 2 are dropped, so added detail logging
        // does not disturb the expected list.
        for (const auto& line : logs.lines())
            if (line.target == "drav_storage::read" && line.level >= 2) seen.emplace_back(line.level, line.text);
        // Fatal on purpose: the loop below indexes both lists with the same i and would run past
        // the shorter one.
        ASSERT_EQ(seen.size(), c.lines.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].first, c.lines[i].first);
            EXPECT_NE(seen[i].second.find(c.lines[i].second), std::string::npos) << seen[i].second;
            EXPECT_NE(seen[i].second.find(leaf.address.hash.to_string()), std::string::npos);
        }
    }
}

TEST_F(Loading, WaitsForAStoreOfTheSameFragmentInFlight) {
    const StoredForm leaf = stored_form(content_test::random_bytes(2000, 30), ModeNone);
    // A successful claim yields the guard that marks the store as running. If another store were
    // already leading, the variant would hold a token to wait on.
    auto claimed = try_acquire_in_flight(kPartition, leaf.address);
    ASSERT_TRUE(std::holds_alternative<StoreInFlightGuard>(claimed));
    ReadOptions local_only;
    // With the remote off and no record yet, a loader that did not wait would fail at once with a
    // missing address.
    local_only.use_remote = false;
    auto loading = rt::spawn(read::load_fragment(store, kPartition, leaf.address, local_only, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(loading.is_finished());
    // The loader waits before its first look at the store, so it cannot act on a state from before
    // the write.
    EXPECT_EQ(store->gets, 0);
    // The record must be in place before the claim ends, because the loader reads as soon as it is
    // released.
    store->insert(kPartition, leaf.address, leaf.header, leaf.payload);
    // Assigning a token replaces the guard in the variant and so destroys it, which ends the claim
    // and wakes the loader.
    claimed = CancellationToken();  // the store ends
    auto got = run(std::move(loading));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(bytes_of(got.value().second), leaf.content);
}

// Decoding a local copy straight into the caller's place, at once and as a task: only a copy
// that decodes and checks is placed, with the same answer both ways, also when the same address
// held a copy that checked just before; a store of the address in flight (also one a second
// writer was refused to lead) keeps the immediate form away from the copy until that store
// ends.
TEST_F(Loading, PlacesOnlyALocalCopyThatChecks) {
    struct Case {
        const char* name;
        StoredForm leaf;
        std::optional<std::size_t> flip;  // a damaged byte of the stored payload
        bool stored;
        bool placed;
    };
    // plain and smaller are built outside the table because several cases share them. Calling
    // stored_form again with the same arguments would work but hide that the address is the same.
    const auto plain = stored_form(content_test::random_bytes(3000, 40), ModeNone);
    const auto packed = stored_form(content_test::compressible_bytes(70000, 41), ModeZstd);
    const auto smaller = stored_form(content_test::compressible_bytes(49280, 45), ModeZstd);
    ReadOptions checked;
    checked.verify = true;
    // The order of cases matters. plain and smaller are first placed whole and then replaced by a
    // damaged copy under the same address, so a remembered earlier check must not let the new
    // bytes through. plain is then stored whole again, and the part after the loop relies on that
    // record.
    for (const Case& c : {Case{"plain", plain, std::nullopt, true, true}, Case{"zstd", packed, std::nullopt, true, true},
                          Case{"damaged plain", stored_form(content_test::random_bytes(3000, 42), ModeNone), 7, true, false},
                          Case{"damaged zstd", stored_form(content_test::compressible_bytes(70000, 43), ModeZstd), 40, true, false},
                          Case{"plain damaged once placed", plain, 7, true, false},
                          Case{"smaller zstd", smaller, std::nullopt, true, true},
                          Case{"zstd damaged once placed", smaller, 40, true, false},
                          Case{"plain whole again", plain, std::nullopt, true, true},
                          Case{"absent", stored_form(content_test::random_bytes(100, 44), ModeNone), std::nullopt, false, false}}) {
        if (c.stored)
            store->insert(kPartition, c.leaf.address, c.leaf.header, c.flip ? flipped(c.leaf.payload, *c.flip) : c.leaf.payload);
        // Each form has its own buffer, so a result of the immediate one cannot pass for the
        // task's.
        std::vector<std::uint8_t> now_place, task_place;
        // Makes the callback that is told the size and returns where to write. It holds the vector
        // by reference, so the vector must outlive the load.
        auto place_in = [&c](std::vector<std::uint8_t>& place) {
            return [&place, &c](std::uint64_t size) -> std::span<std::uint8_t> {
                // An empty span declines the place, so a wrong size cannot lead to writing past
                // the buffer.
                if (size != c.leaf.content.size()) return {};
                place.assign(size, 0);
                return {place.data(), place.size()};
            };
        };
        EXPECT_EQ(read::load_local_into_now(*store, kPartition, c.leaf.address, checked, place_in(now_place)), c.placed) << c.name;
        // run waits for the task to end, which keeps the references held by the callback valid for
        // as long as they are used.
        EXPECT_EQ(run(read::load_local_into(store, kPartition, c.leaf.address, checked, place_in(task_place))), c.placed) << c.name;
        // The buffer is compared only when the load reports success. After a refusal its bytes
        // mean nothing, since a place may have been handed out before the check failed.
        if (c.placed) {
            EXPECT_EQ(now_place, c.leaf.content) << c.name;
            EXPECT_EQ(task_place, c.leaf.content) << c.name;
        }
    }

    std::vector<std::uint8_t> place(plain.content.size());
    // Here the buffer has its size beforehand and the callback allocates nothing. It only accepts
    // a copy of exactly that length.
    auto into = [&place](std::uint64_t size) -> std::span<std::uint8_t> {
        if (size != place.size()) return {};
        return {place.data(), place.size()};
    };
    auto claimed = try_acquire_in_flight(kPartition, plain.address);
    ASSERT_TRUE(std::holds_alternative<StoreInFlightGuard>(claimed));
    // The second claimant receives a token, not a guard. It lives to the end of the test and must
    // not keep the address marked as in flight.
    auto refused = try_acquire_in_flight(kPartition, plain.address);
    ASSERT_TRUE(std::holds_alternative<CancellationToken>(refused));
    EXPECT_TRUE(store_in_flight(kPartition, plain.address));
    // Earlier cases already read the store, so the check compares with this count.
    const int gets = store->gets;
    EXPECT_FALSE(read::load_local_into_now(*store, kPartition, plain.address, checked, into));
    EXPECT_EQ(store->gets, gets) << "the copy is not read while its store is in flight";
    claimed = CancellationToken();  // the store ends
    // The guard alone decides: the address is free although the refused writer's token still
    // exists.
    EXPECT_FALSE(store_in_flight(kPartition, plain.address));
    // Succeeds with the whole copy of plain that the loop stored last, which shows that the
    // refusal above came from the claim and not from the record.
    EXPECT_TRUE(read::load_local_into_now(*store, kPartition, plain.address, checked, into));
    EXPECT_EQ(place, plain.content);
}

TEST_F(Loading, AbandonedFetchLeavesTheCountOfFetchesInFlight) {
    const StoredForm leaf = stored_form(content_test::random_bytes(2000, 31), ModeNone);
    session->hold(leaf.address, leaf.header, leaf.payload);
    // The gate holds the remote get open, so the fetch is certain to be under way when it is
    // aborted.
    session->get_gate.emplace();
    const std::uint64_t before = read::remote_fetch_inflight();
    auto loading = rt::spawn(read::load_fragment(store, kPartition, leaf.address, ReadOptions{}, session));
    while (session->gets == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The get counter has moved, so the fetch has begun and is counted while it waits at the gate.
    EXPECT_EQ(read::remote_fetch_inflight(), before + 1);
    // Abort only asks the task to stop, hence the polling below. The count may be read again only
    // after the task has ended and released what it held.
    loading.abort();
    while (!loading.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(read::remote_fetch_inflight(), before);
    // The next loader is not held up by the abandoned one.
    session->get_gate.reset();
    // Were the aborted fetch still registered as the one in progress for this leaf, this load
    // would wait for it without end.
    EXPECT_TRUE(load(leaf.address));
}

// Readers of an object none of whose fragments is held locally, reading it at once into
// memory, as a stream and into files, fetch each fragment from the remote exactly once.
TEST(ConcurrentReaders, FetchEachMissingFragmentOnce) {
    auto store = std::make_shared<MemoryStore>();
    auto session = std::make_shared<FakeSession>();
    // More than 3 MiB, so the object spans many fragments under a list, with 99 bytes over to give
    // an uneven tail.
    const auto content = content_test::random_bytes(3 * 1048576 + 99, 32);
    auto written = run(write_content(WriteOptions{}, store, SharedBytes(content), kPartition, kContext, session, nullptr));
    ASSERT_TRUE(written) << written.error().message();
    // Records without a payload make every reader go to the remote. With local payloads the get
    // counts below would prove nothing.
    for (const auto& [key, record] : store->all()) ASSERT_FALSE(record.payload) << "uploaded, so held remotely only";

    content_test::TempDir dir;
    ReadOptions options;
    // Readers advance at different speeds. One that reaches a fragment after its shared fetch has
    // ended must find it recorded locally, or it would fetch it a second time.
    options.cache_local = true;
    // Set before the first thread starts, so no get can slip past the gate.
    session->get_gate.emplace();
    constexpr int kReaders = 12;
    std::vector<std::thread> readers;
    // Atomic because all reader threads increment it.
    std::atomic<int> identical{0};
    for (int i = 0; i < kReaders; ++i) {
        // i is captured by value, since the loop changes it while threads run. The rest is
        // captured by reference and stays valid because all threads are joined before the test
        // ends.
        readers.emplace_back([&, i] {
            const drav_base::Address address = written.value().first;
            // Twelve readers split by i % 3 into four of each kind: whole read, file and stream.
            if (i % 3 == 0) {
                auto got = run(read::read(store, kPartition, address, options, session));
                if (got && bytes_of(got.value()) == content) identical++;
            } else if (i % 3 == 1) {
                // The reader's number is in the file name, so no two readers write the same
                // target.
                const auto target = dir.path() / ("copy" + std::to_string(i));
                auto got = run(read::read_into_file(store, kPartition, address, options, session, target, ".dravtmp"));
                if (got && content_test::read_file(target) == content) identical++;
            } else {
                auto [sender, receiver] = rt::bounded_channel<read::StreamItem>(2);
                // The channel holds only 2 items, so draining has to start before the read.
                // Otherwise the sender would wait for room and the read could not finish.
                auto drained = rt::spawn(content_test::drain(std::move(receiver)));
                auto started = run(read::read_stream(store, kPartition, address, options, session, std::move(sender)));
                content_test::Streamed streamed = run(std::move(drained));
                // A stream can fail when the read reports it or through an item in the channel, so
                // both are looked at.
                const bool failed = !started || streamed.failure;
                if (!failed && streamed.bytes == content) identical++;
            }
        });
    }
    // Every reader is held at the top list's fetch until all have asked for it.
    while (session->gets == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Time for the remaining readers to join the fetch that is waiting. One that comes later does
    // not break the count, because it finds the recorded copy.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The gate is opened for good and not removed, so the gets that follow for the other fragments
    // pass as well.
    session->get_gate->cancel();
    // The joins come before the counters are read, so no reader is still adding to them.
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(identical, kReaders);
    std::lock_guard lock(session->mu);
    // A fragment that was never requested has no entry in gets_of, so the loop below could not
    // notice it. Equal sizes close that gap, and together the two checks mean exactly one get for
    // each held fragment.
    EXPECT_EQ(session->gets_of.size(), session->held.size());
    for (const auto& [hash, count] : session->gets_of) EXPECT_EQ(count, 1) << hash.to_string();
}

}  // namespace
