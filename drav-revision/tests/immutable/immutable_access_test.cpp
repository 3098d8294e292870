// Reads and writes of content by address for the revision layer: options taken from the
// repository and the call, sessions opened only when the remote is needed, every failure as
// an ImmutableError carrying its context, fixed-size records, file hashing that trusts a
// known list only when it is sound, filling the local store from the remote, and collecting
// the addresses a state reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/immutable/cache.h"
#include "drav_revision/immutable/hash_file.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/immutable/write.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/state/collect_addresses.h"
#include "drav_storage/chunking/write_fragmented.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/fragment/fragment_list.h"
#include "drav_storage/write/write_content.h"
#include "memory_store.h"
#include "read_support.h"
#include "test_support.h"

namespace {

using namespace drav_revision::immutable;
using content_test::FakeSession;
using content_test::MemoryStore;
namespace rt = drav_base::runtime;
namespace iface = drav_revision::interface;
namespace fs = std::filesystem;
using drav_base::Address;

drav_base::Context context_of(std::uint8_t b) {
    drav_base::Context c;
    c.bytes.fill(b);
    return c;
}
// The repository reports this id, and the tests also pass it when they write to a store directly.
// The two must agree, or a read through the repository would look under another id than the one
// written.
const drav_base::Context kRepositoryId = context_of(3);

std::vector<std::uint8_t> bytes_of(const drav_storage::SharedBytes& b) { return {b.data(), b.data() + b.size()}; }

// Hands out the same session whatever name and id it is asked for, so a test can look at one
// object to see all traffic to the remote.
class FakeRemote final : public RemoteConnection {
public:
    explicit FakeRemote(std::shared_ptr<FakeSession> fake) : fake_(std::move(fake)) {}
    // When set, opening a session fails with this error although the connection itself was made.
    // That separates the second step of reaching a remote from the first.
    std::optional<drav_storage::ProtocolError> refuse;
    std::atomic<int> sessions{0};
    rt::Task<drav_base::Result<std::shared_ptr<drav_storage::StorageSession>, drav_storage::ProtocolError>> session(
        std::string, drav_base::Context) override {
        // Counted before the refusal is checked, so refused attempts are included.
        sessions++;
        if (refuse) co_return drav_base::Err(*refuse);
        co_return std::shared_ptr<drav_storage::StorageSession>(fake_);
    }

private:
    std::shared_ptr<FakeSession> fake_;
};

// A repository over a memory store, with or without a remote.
class FakeRepository final : public ContentRepository {
public:
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    std::shared_ptr<FakeSession> remote_session = std::make_shared<FakeSession>();
    // Built from remote_session, so it must stay declared after it: members are initialised in
    // declaration order. The connection keeps its own pointer, so a test that swaps remote_session
    // has to replace the connection as well.
    std::shared_ptr<FakeRemote> connection = std::make_shared<FakeRemote>(remote_session);
    bool has_remote = true;
    RepositoryRuntimeSettings settings;
    std::atomic<int> connects{0};

    std::shared_ptr<drav_storage::ImmutableStore> immutable_store() const override { return store; }
    drav_base::Context id() const override { return kRepositoryId; }
    RepositoryRuntimeSettings runtime_settings() const override { return settings; }
    rt::Task<drav_base::Result<std::shared_ptr<RemoteConnection>, drav_storage::ProtocolError>> remote() override {
        // Attempts are counted even when there is no remote, so a count of zero proves that the
        // code under test did not try to connect.
        connects++;
        if (!has_remote) co_return drav_base::Err(drav_storage::ProtocolError(drav_base::error::NoRemote{}));
        co_return std::shared_ptr<RemoteConnection>(connection);
    }
};

// Runs a task inside a call's execution context, as every read and write does.
template <class T>
T in_call(rt::Task<T> task, bool flush = false) {
    // Zeroed first, so that the flush flag is the only setting that differs between calls.
    drav_globals_t globals{};
    globals.post_command_flush = flush ? 1 : 0;
    auto context = iface::ExecutionContext::new_client(
        drav_revision::interface::Owned<drav_globals_t>(globals),
        drav_revision::relay::EventDispatcher(drav_revision::event::convert_event_callback(0, nullptr)));
    // The context is attached to the task, where code such as read_options_from_repository looks
    // it up. block_on returns only once the task is done, so the local context outlives its use.
    return rt::block_on(rt::with_context(iface::context_ref(context), std::move(task)));
}

class ImmutableAccess : public ::testing::Test {
protected:
    // Writes past the read layer, straight into the local store, and with `upload` to the remote
    // session too. The result's `first` is the address that reads take, and `second` is the
    // fragment header.
    drav_storage::WriteResult store_content(const std::vector<std::uint8_t>& content, bool upload = false) {
        auto written = rt::block_on(drav_storage::write_content(
            drav_storage::WriteOptions{}, repository->store, drav_storage::SharedBytes(content), kRepositoryId,
            drav_base::Context(), upload ? repository->remote_session : nullptr, nullptr));
        // An ASSERT cannot be used in a function that returns a value, so a failed write is only
        // recorded here before value() is called.
        EXPECT_TRUE(written);
        return written.value();
    }

    std::shared_ptr<FakeRepository> repository = std::make_shared<FakeRepository>();
};

TEST_F(ImmutableAccess, OptionsFollowTheRepositoryAndTheCall) {
    repository->settings = RepositoryRuntimeSettings{true, false, true, true};
    // The repository is passed as a parameter and not captured. A coroutine copies its parameters
    // into its frame, while captures live in the lambda object, which may be gone when the task
    // runs.
    auto options = in_call([](std::shared_ptr<FakeRepository> repository) -> rt::Task<ReadOptions> {
        co_return read_options_from_repository(*repository);
    }(repository), true);
    EXPECT_TRUE(options.cache_local);
    EXPECT_TRUE(options.in_place);
    EXPECT_TRUE(options.file_writes);
    EXPECT_TRUE(options.sync);
    EXPECT_TRUE(options.verify && options.decompressed && options.use_local && options.use_remote);
    EXPECT_FALSE(options.priority || options.max_size);
    // `sync` comes from the flush flag of the call's globals. With no execution context around it
    // there is no flag to read, and it falls back to false.
    EXPECT_FALSE(read_options_from_repository(*repository).sync);  // outside a call
    EXPECT_TRUE(write_options_from_repository(*repository).remote == false);
    repository->settings.disable_upload = false;
    EXPECT_TRUE(write_options_from_repository(*repository).remote);
}

TEST_F(ImmutableAccess, ReadsConnectOnlyWhenTheLocalStoreLacksTheContent) {
    const auto content = content_test::random_bytes(400000, 1);
    const auto local = store_content(content);
    auto got = in_call(read(std::nullopt, ReadOptions{}, repository, local.first));
    ASSERT_TRUE(got);
    EXPECT_EQ(bytes_of(got.value()), content);
    EXPECT_EQ(repository->connects, 0);

    // Held by the remote only: the read opens the session once for all its fragments.
    auto remote_store = std::make_shared<MemoryStore>();
    // Written to a store of its own, with the repository's session as the upload target, so the
    // repository can reach this content only through the remote.
    auto uploaded = rt::block_on(drav_storage::write_content(drav_storage::WriteOptions{}, remote_store,
                                                             drav_storage::SharedBytes(content_test::random_bytes(500000, 2)),
                                                             kRepositoryId, drav_base::Context(),
                                                             repository->remote_session, nullptr));
    ASSERT_TRUE(uploaded);
    auto fetched = in_call(read(std::nullopt, ReadOptions{}, repository, uploaded.value().first));
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(fetched.value().size(), 500000u);
    EXPECT_EQ(repository->connects, 1);
    // One connection and one session serve the whole list, so the session is shared by the
    // fragment reads and not opened for each.
    EXPECT_EQ(repository->connection->sessions, 1);
}

TEST_F(ImmutableAccess, ReadFailuresCarryTheirKindAndContext) {
    const auto content = content_test::random_bytes(200, 3);
    const auto stored = store_content(content);
    // The hash of a text that is not stored anywhere gives a well-formed address that neither side
    // holds.
    const Address absent(drav_storage::hash::hash_slice(std::string_view("nowhere")), drav_base::Context());

    ReadOptions limited;
    limited.max_size = 100;
    auto oversized = in_call(read(std::nullopt, limited, repository, stored.first));
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().message(), "Oversized: fragment size_content 200 exceeds caller-supplied max 100");

    // Without a remote, and with the remote, a fragment nobody holds is not found.
    for (bool has_remote : {false, true}) {
        repository->has_remote = has_remote;
        auto missing = in_call(read(std::nullopt, ReadOptions{}, repository, absent));
        ASSERT_FALSE(missing);
        EXPECT_TRUE(missing.error().get<drav_base::error::AddressNotFound>()) << missing.error().debug();
    }
    ReadOptions local_only;
    local_only.use_remote = false;
    EXPECT_TRUE(in_call(read(std::nullopt, local_only, repository, absent)).error().get<drav_base::error::AddressNotFound>());

    // The range runs past the end of the 200 stored bytes and is cut there, not refused: the
    // result is bytes 150 to 199, 50 in all.
    auto window = in_call(read(drav_storage::read::ByteRange{150, 900}, ReadOptions{}, repository, stored.first));
    ASSERT_TRUE(window);
    EXPECT_EQ(bytes_of(window.value()), std::vector<std::uint8_t>(content.begin() + 150, content.end()));
    // The zero address stands for empty content and reads as zero bytes without an error.
    EXPECT_TRUE(in_call(read(std::nullopt, ReadOptions{}, repository, Address())).value().empty());
}

// A plain byte array has no padding and alignment 1, so the struct is exactly its 320 bytes and
// can be compared with stored content directly.
struct Header320 {
    std::uint8_t bytes[320];
};
struct Block49280 {
    std::uint8_t bytes[49280];
};

TEST_F(ImmutableAccess, FixedSizeRecordsAreExactByteImages) {
    auto read_header = [&](const Address& address) {
        return in_call(read_from_immutable<Header320>(ReadOptions{}, repository, address));
    };
    const auto exact = content_test::random_bytes(320, 4);
    auto got = read_header(store_content(exact).first);
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::equal(exact.begin(), exact.end(), got.value().bytes));

    // Content of the wrong length fails in two ways. 100 bytes are too few to fill 320 and give an
    // internal error, while 400 exceed the record's size, which acts as the upper limit, and give
    // Oversized.
    auto shorter = read_header(store_content(content_test::random_bytes(100, 5)).first);
    ASSERT_FALSE(shorter);
    EXPECT_TRUE(shorter.error().is_internal());
    EXPECT_EQ(shorter.error().message(), "reading immutable data: unexpected size: slice 320 vs range 100");
    auto longer = read_header(store_content(content_test::random_bytes(400, 6)).first);
    ASSERT_FALSE(longer);
    EXPECT_TRUE(longer.error().get<drav_base::error::Oversized>());

    // The zero address gives a record filled with zeros, not an error. Code that reads optional
    // records must tell "none" by the address and not by a failure.
    auto zero = read_header(Address());
    ASSERT_TRUE(zero);
    EXPECT_TRUE(std::all_of(zero.value().bytes, zero.value().bytes + 320, [](std::uint8_t b) { return b == 0; }));

    // A block of a compressible content comes back decompressed; one of a fragment list
    // comes back reassembled; the remote is asked with priority.
    const auto block_bytes = content_test::compressible_bytes(sizeof(Block49280), 7);
    auto block = in_call(read_box_from_immutable<Block49280>(repository, store_content(block_bytes).first, false));
    ASSERT_TRUE(block);
    EXPECT_TRUE(std::equal(block_bytes.begin(), block_bytes.end(), block.value()->bytes));
    const auto remote_bytes = content_test::random_bytes(sizeof(Block49280), 8);
    // The local copy goes into a temporary store that is dropped at once, so only the remote
    // session still holds the block.
    auto uploaded = rt::block_on(drav_storage::write_content(drav_storage::WriteOptions{}, std::make_shared<MemoryStore>(),
                                                             drav_storage::SharedBytes(remote_bytes), kRepositoryId,
                                                             drav_base::Context(), repository->remote_session, nullptr));
    // The last argument is `cache`: with true, the fetched block is also kept in the local store,
    // which the presence check below confirms.
    auto fetched = in_call(read_box_from_immutable<Block49280>(repository, uploaded.value().first, true));
    ASSERT_TRUE(fetched);
    EXPECT_TRUE(std::equal(remote_bytes.begin(), remote_bytes.end(), fetched.value()->bytes));
    EXPECT_EQ(repository->remote_session->priority_gets, 1);
    EXPECT_TRUE(is_stored_local(*repository, uploaded.value().first));  // `cache` kept it
}

TEST_F(ImmutableAccess, ReadIntoRefusesABufferOfAnotherLengthBeforeTouchingIt) {
    const auto content = content_test::random_bytes(700000, 9);
    const auto stored = store_content(content);
    // One byte too long and filled with 0x77, so that a single byte written before the refusal
    // would show.
    std::vector<std::uint8_t> buffer(content.size() + 1, 0x77);
    auto refused = in_call(read_into(ReadOptions{}, repository, buffer, stored.first));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "reading immutable data: unexpected size: slice 700001 vs range 700000");
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0x77; }));
    buffer.resize(content.size());
    ASSERT_TRUE(in_call(read_into(ReadOptions{}, repository, buffer, stored.first)));
    EXPECT_EQ(buffer, content);
}

// A list's header is outside the bytes its hash covers: one that claims a terabyte still
// verifies, and a read must refuse it before taking the memory, not end the process.
TEST_F(ImmutableAccess, AListClaimingMoreThanItsEntriesHoldIsRefusedBeforeMemoryIsTaken) {
    // 1048576 bytes in chunks of 65536 make a list of 16 entries, which the expected message below
    // is computed from.
    const auto content = content_test::random_bytes(1048576, 12);
    auto written = rt::block_on(drav_storage::write_content(
        drav_storage::WriteOptions::with_fixed_size_chunk({}, 65536), repository->store, drav_storage::SharedBytes(content),
        kRepositoryId, drav_base::Context(), nullptr, nullptr));
    ASSERT_TRUE(written);
    const Address top = written.value().first;
    auto list = *repository->store->record(kRepositoryId, top);
    drav_storage::Fragment claiming = list.header;
    // Only the header's size is changed, to 2^40. The payload is the same, so it still matches the
    // hash in the address and hash checking alone does not catch it.
    claiming.size_content = std::uint64_t{1} << 40;
    repository->store->insert(kRepositoryId, top, claiming, list.payload);
    // With no remote, the read cannot replace the altered list with a good copy.
    repository->has_remote = false;
    auto refused = in_call(read(std::nullopt, ReadOptions{}, repository, top));
    ASSERT_FALSE(refused);
    // The last entry starts at 15 * 65536 = 983040, so to reach the claimed size it would have to
    // hold 2^40 - 983040 bytes. Its piece has 65536, and that mismatch is what the message names.
    EXPECT_EQ(refused.error().message(), "reading immutable data: unexpected size: buffer 65536 vs range end " +
                                             std::to_string((std::uint64_t{1} << 40) - 15 * 65536));
    // Putting the original header back makes the same address read again, so the header was the
    // only cause of the refusal.
    repository->store->insert(kRepositoryId, top, list.header, list.payload);
    auto read_back = in_call(read(std::nullopt, ReadOptions{}, repository, top));
    ASSERT_TRUE(read_back) << read_back.error().message();
    EXPECT_EQ(bytes_of(read_back.value()), content);
}

TEST_F(ImmutableAccess, PresenceCountsOnlyAPayloadHeldHere) {
    const auto stored = store_content(content_test::random_bytes(1000, 10));
    EXPECT_TRUE(is_stored_local(*repository, stored.first));
    // A record can exist without a payload: the header is known but the bytes are not here. That
    // must not count as stored, or a caller would skip fetching them.
    repository->store->insert(kRepositoryId, Address(drav_storage::hash::hash_slice(std::string_view("x")), {}),
                              drav_storage::Fragment{0, 1, 1}, std::nullopt);
    EXPECT_FALSE(is_stored_local(*repository, Address(drav_storage::hash::hash_slice(std::string_view("x")), {})));
    // A store that fails to answer counts as not holding the content. The caller gets no error,
    // only "absent".
    repository->store->fail_queries = true;
    EXPECT_FALSE(is_stored_local(*repository, stored.first));
}

TEST_F(ImmutableAccess, StreamEndsWithTheFailureOfAListCutShort) {
    const auto content = content_test::random_bytes(1048576, 11);
    auto written = rt::block_on(drav_storage::write_content(
        drav_storage::WriteOptions::with_fixed_size_chunk({}, 65536), repository->store, drav_storage::SharedBytes(content),
        kRepositoryId, drav_base::Context(), nullptr, nullptr));
    ASSERT_TRUE(written);
    auto list = *repository->store->record(kRepositoryId, written.value().first);
    // Entry 9 is the tenth of 16 pieces, so the stream has pieces to deliver before it meets the
    // damage.
    const Address leaf(drav_storage::FragmentListView(list.payload->span()).hash(9), drav_base::Context());
    std::vector<std::uint8_t> damaged = bytes_of(*repository->store->record(kRepositoryId, leaf)->payload);
    // A single flipped bit keeps the length at 65536, so only the check against the piece's hash
    // can find it.
    damaged[5] ^= 1;
    repository->store->insert(kRepositoryId, leaf, drav_storage::Fragment{0, 65536, 65536},
                              drav_storage::SharedBytes(damaged));
    repository->has_remote = false;
    // The channel holds 4 items while 9 pieces come before the damage. The receiver is therefore
    // spawned first; if nobody drained it, the sender would wait on a full channel.
    auto [sender, receiver] = rt::bounded_channel<drav_storage::read::StreamItem>(4);
    auto drained = rt::spawn(content_test::drain(std::move(receiver)));
    auto started = in_call(read_stream(ReadOptions{}, repository, std::move(sender), written.value().first));
    // The call itself succeeds although the content is damaged. The failure travels as an item of
    // the stream, so a caller that looks only at this result would take cut content for whole.
    ASSERT_TRUE(started);
    auto streamed = rt::block_on(std::move(drained));
    ASSERT_TRUE(streamed.failure);
    // Pieces 0 to 8 arrive, 9 * 65536 = 589824 bytes, and nothing of the damaged piece is passed
    // on.
    EXPECT_EQ(streamed.bytes.size(), 9u * 65536);
}

TEST_F(ImmutableAccess, WritesUploadOnlyWhenTheOptionsSay) {
    const auto content = content_test::random_bytes(300000, 12);
    repository->settings.disable_upload = true;
    auto local = in_call(write_with_tracker(repository, drav_storage::SharedBytes(content), drav_base::Context(),
                                            write_options_from_repository(*repository), nullptr));
    ASSERT_TRUE(local);
    EXPECT_EQ(repository->connects, 0);
    EXPECT_TRUE(repository->remote_session->received.empty());
    repository->settings.disable_upload = false;
    // Another seed gives content that the local store does not hold yet, so the upload does not
    // depend on how already stored fragments are treated.
    auto uploaded = in_call(write_with_tracker(repository, drav_storage::SharedBytes(content_test::random_bytes(300000, 13)),
                                               drav_base::Context(), write_options_from_repository(*repository), nullptr));
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(repository->connects, 1);
    const auto& received = repository->remote_session->received;
    // The received puts are tuples that start with the address. Finding the top address among them
    // shows that the list itself went up, not only its pieces.
    EXPECT_TRUE(std::any_of(received.begin(), received.end(),
                            [&](const auto& put) { return std::get<0>(put) == uploaded.value().first; }));

    Header320 header{};
    for (std::size_t i = 0; i < sizeof header.bytes; ++i) header.bytes[i] = static_cast<std::uint8_t>(i);
    // Default options are passed here and not those of the repository. The record has to reach the
    // local store for the read below.
    auto record = in_call(write_to_immutable(header, repository, drav_base::Context(), WriteOptions{}));
    ASSERT_TRUE(record);
    EXPECT_EQ(record.value().second.size_content, 320u);
    auto back = in_call(read_from_immutable<Header320>(ReadOptions{}, repository, record.value().first));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::memcmp(back.value().bytes, header.bytes, 320), 0);
}

TEST_F(ImmutableAccess, RawRemotePutWaitsOutSlowDownsOnly) {
    using P = drav_storage::ProtocolError;
    struct Case {
        // The answers the session gives to successive puts. Once they are used up, a put succeeds,
        // so the first case passes on its third try.
        const char* name;
        std::vector<std::optional<P>> answers;
        const char* failure;  // none: success
    };
    // Only SlowDown is waited out. Disconnected comes back as it is, so a caller can still
    // recognise it, while another error such as Maintenance is wrapped in a message about storing
    // fragments.
    const std::vector<Case> cases = {
        {"slow down, then stored", {P(drav_base::error::SlowDown{}), P(drav_base::error::SlowDown{})}, nullptr},
        {"disconnected", {P(drav_base::error::Disconnected{})}, "Disconnected from server"},
        {"anything else", {P(drav_base::error::Maintenance{})},
         "Failed to store fragments, remote error: Server is in maintenance mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = std::make_shared<FakeSession>();
        session->answers.assign(c.answers.begin(), c.answers.end());
        auto put = rt::block_on(store_raw_remote_retry(session, Address(), drav_storage::Fragment{0, 1, 1},
                                                       drav_storage::SharedBytes(std::vector<std::uint8_t>{1})));
        EXPECT_EQ(bool(put), c.failure == nullptr);
        if (c.failure) {
            EXPECT_EQ(put.error().message(), c.failure);
        }
    }
}

TEST_F(ImmutableAccess, FileHashesMatchTheWritePathAndTrustOnlySoundLists) {
    content_test::TempDir dir;
    // The parameters are in another order than those of hash_file, which takes the expected size
    // first. Both the known address and the size may be left out.
    auto hash_of = [&](const fs::path& path, std::optional<Address> known, std::optional<std::uint64_t> expected) {
        auto hashed = in_call(hash_file(expected, repository, path, known));
        EXPECT_TRUE(hashed) << hashed.error().message();
        return hashed.value();
    };
    const fs::path empty = dir.path() / "empty";
    content_test::write_file(empty, {});
    // An empty file has the zero hash, in line with the zero address that reads as empty content.
    EXPECT_TRUE(hash_of(empty, std::nullopt, std::nullopt).is_zero());
    const fs::path small = dir.path() / "small";
    content_test::write_file(small, content_test::random_bytes(100, 14));
    // A zero known address names no list to compare with. A file this small is hashed as one
    // piece, so the result is the plain hash of its bytes.
    EXPECT_EQ(hash_of(small, Address(), std::nullopt), drav_storage::hash::hash_slice(content_test::random_bytes(100, 14)));

    auto original = content_test::random_bytes(3 * 1048576, 15);
    const fs::path file = dir.path() / "large";
    content_test::write_file(file, original);
    const Address known = store_content(original).first;
    // With or without the known list the hash must be the same: the list may save work but must
    // not change the result.
    EXPECT_EQ(hash_of(file, known, original.size()), known.hash);
    EXPECT_EQ(hash_of(file, std::nullopt, std::nullopt), known.hash);

    auto changed = original;
    // One bit changes in the third MiB, at offset 2097155. The file keeps its size, so comparing
    // sizes cannot reveal the change.
    changed[2 * 1048576 + 3] ^= 0x40;
    content_test::write_file(file, changed);
    // The expected hash comes from the write path itself, because the hash of a large file is that
    // of its fragment list and depends on how the content is chunked.
    const auto changed_hash = rt::block_on(drav_storage::write_fragmented(
        drav_storage::WriteOptions{}, repository->store, drav_storage::SharedBytes(changed), kRepositoryId,
        drav_base::Context(), nullptr, nullptr, true)).value().first.hash;
    EXPECT_NE(changed_hash, known.hash);
    EXPECT_EQ(hash_of(file, known, std::nullopt), changed_hash);

    // The list stored under the known address now names the changed file's chunks: without
    // checking the list's own hash, the changed file would pass as unchanged.
    const Address changed_list = store_content(changed).first;
    auto record = *repository->store->record(kRepositoryId, changed_list);
    // The changed file's list is put under the old address. Its entries match the file on disk
    // exactly, but its own hash is changed_hash and not known.hash, and that is the only sign that
    // it does not belong there.
    repository->store->insert(kRepositoryId, known, record.header, record.payload);
    EXPECT_EQ(hash_of(file, known, std::nullopt), changed_hash);
}

TEST_F(ImmutableAccess, CacheFetchesWhatIsMissingAndFollowsLists) {
    auto remote_store = std::make_shared<MemoryStore>();
    const auto content = content_test::random_bytes(700000, 16);
    auto uploaded = rt::block_on(drav_storage::write_content(drav_storage::WriteOptions{}, remote_store,
                                                             drav_storage::SharedBytes(content), kRepositoryId,
                                                             drav_base::Context(), repository->remote_session, nullptr));
    ASSERT_TRUE(uploaded);
    const Address top = uploaded.value().first;
    // Counts the pieces and the list that names them, since the session holds both.
    const std::size_t fragments = repository->remote_session->held.size();
    ASSERT_GT(fragments, 2u);

    EXPECT_EQ(in_call(cache(repository, {}, true)).value(), 0u);
    // Zero addresses stand for empty content, so there is nothing to fetch and they are not
    // counted.
    EXPECT_EQ(in_call(cache(repository, {Address(), Address()}, true)).value(), 0u);
    // The repeated address is fetched and counted once. With `false` the list is stored but its
    // pieces are not, which leaves this repository holding only the top record.
    EXPECT_EQ(in_call(cache(repository, {top, top}, false)).value(), 1u);
    EXPECT_EQ(repository->remote_session->gets_of_hash(top.hash), 1);
    // Present now: asked again, nothing is fetched (and nothing is followed).
    EXPECT_EQ(in_call(cache(repository, {top}, true)).value(), 0u);

    // Another working copy of the same remote follows the list to every piece.
    auto fresh = std::make_shared<FakeRepository>();
    // Both members are replaced, because the default connection still points at the session it was
    // built with.
    fresh->remote_session = repository->remote_session;
    fresh->connection = std::make_shared<FakeRemote>(fresh->remote_session);
    EXPECT_EQ(in_call(cache(fresh, {top}, true)).value(), fragments);
    // With the remote cut off, a full read succeeds only if each piece the list names was really
    // stored.
    fresh->has_remote = false;
    auto offline = in_call(read(std::nullopt, ReadOptions{}, fresh, top));
    ASSERT_TRUE(offline) << offline.error().message();
    EXPECT_EQ(bytes_of(offline.value()), content);

    repository->has_remote = false;
    // The list is already local, and the same request returned 0 above, yet it fails now: the
    // connection is made before presence is looked at. Callers without a remote cannot count on a
    // call with nothing to fetch.
    auto unreachable = in_call(cache(repository, {top}, true));
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message(), "No remote configured");
    EXPECT_EQ(unreachable.error().trace().newest_context() ? *unreachable.error().trace().newest_context() : "",
              "connecting to remote for cache");
    repository->has_remote = true;
    // The connection now succeeds and opening the session is refused. The two steps add different
    // context texts, so a trace tells which one failed.
    repository->connection->refuse = drav_storage::ProtocolError(drav_base::error::NotAuthorized{});
    auto refused = in_call(cache(repository, {top}, true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(*refused.error().trace().newest_context(), "connecting to remote storage for cache");
}

// A remote whose gets all take a while, counting how many are under way at once.
class SlowRemoteSession final : public drav_storage::StorageSession {
public:
    std::atomic<int> in_flight{0};
    std::atomic<int> most{0};
    std::atomic<int> gets{0};
    rt::Task<drav_storage::Status<drav_storage::ProtocolError>> put(Address, drav_storage::Fragment,
                                                                   drav_storage::SharedBytes) override {
        co_return drav_storage::Status<drav_storage::ProtocolError>{};
    }
    rt::Task<drav_storage::Result<std::pair<drav_storage::Fragment, drav_storage::SharedBytes>, drav_storage::ProtocolError>>
    get(Address) override {
        gets++;
        const int now = ++in_flight;
        // Raises `most` to `now` without a lock. When another get changes `most` first, the failed
        // exchange reloads `seen`, and the loop ends once the stored maximum is at least `now`.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // The pause keeps each get open long enough for others to start. If gets returned at once,
        // they might not overlap and `most` would say little about the limit.
        co_await rt::sleep_for(std::chrono::milliseconds(20));
        in_flight--;
        co_return drav_base::Err(drav_storage::ProtocolError(drav_base::error::NotFound{}));
    }
    rt::Task<drav_storage::Result<std::pair<drav_storage::Fragment, drav_storage::SharedBytes>, drav_storage::ProtocolError>>
    get_priority(Address a) override {
        // Forwards to get, so the counters cover both ways of asking.
        return get(a);
    }
    rt::Task<drav_storage::Result<drav_storage::VerifyAnswer, drav_storage::ProtocolError>> verify(Address, bool) override {
        co_return drav_storage::VerifyAnswer{};
    }
    void reset() override {}
};

class SlowRemote final : public RemoteConnection {
public:
    std::shared_ptr<SlowRemoteSession> fake = std::make_shared<SlowRemoteSession>();
    rt::Task<drav_base::Result<std::shared_ptr<drav_storage::StorageSession>, drav_storage::ProtocolError>> session(
        std::string, drav_base::Context) override {
        co_return std::shared_ptr<drav_storage::StorageSession>(fake);
    }
};

TEST_F(ImmutableAccess, CacheKeepsAboutAThousandGetsUnderWay) {
    auto slow = std::make_shared<SlowRemote>();
    // Shares the store of the fixture's repository and replaces only the remote, so the fixture's
    // store can be checked afterwards.
    struct Repository final : public ContentRepository {
        std::shared_ptr<FakeRepository> inner;
        std::shared_ptr<SlowRemote> slow;
        std::shared_ptr<drav_storage::ImmutableStore> immutable_store() const override { return inner->store; }
        drav_base::Context id() const override { return kRepositoryId; }
        RepositoryRuntimeSettings runtime_settings() const override { return {}; }
        rt::Task<drav_base::Result<std::shared_ptr<RemoteConnection>, drav_storage::ProtocolError>> remote() override {
            co_return std::shared_ptr<RemoteConnection>(slow);
        }
    };
    auto over_slow = std::make_shared<Repository>();
    over_slow->inner = repository;
    over_slow->slow = slow;
    std::vector<Address> missing;
    for (std::uint32_t i = 0; i < 2500; ++i) {
        std::array<std::uint8_t, 32> hash{};
        // The first four bytes carry the index, which makes the 2,500 hashes distinct. The last
        // byte is set to 1 because index 0 would otherwise give the zero address, which cache
        // skips, and the counts below would be one short.
        std::memcpy(hash.data(), &i, sizeof i);
        hash[31] = 1;
        missing.emplace_back(drav_base::Hash(hash), drav_base::Context());
    }
    // Every get fails: all 2,500 were still asked for, and none is recorded.
    auto cached = in_call(cache(over_slow, missing, true));
    ASSERT_TRUE(cached);
    // The result counts the fragments asked for, not those stored: each get failed, and the call
    // still succeeds with 2500. A caller cannot read it as proof that the content is here.
    EXPECT_EQ(cached.value(), 2500u);
    EXPECT_EQ(slow->fake->gets, 2500);
    // The limit bounds memory and load on the remote. Gets made strictly one after another would
    // leave `most` at 1, which the next check rules out.
    EXPECT_LE(slow->fake->most, 1001);
    EXPECT_GT(slow->fake->most, 100);  // they do overlap
    EXPECT_FALSE(is_stored_local(*repository, missing.front()));
}

TEST_F(ImmutableAccess, CacheDescendsIntoListsOnlyWhenAsked) {
    // A list of exactly three pieces, held by the remote only.
    const auto content = content_test::random_bytes(300000, 18);
    auto uploaded = rt::block_on(drav_storage::write_content(
        drav_storage::WriteOptions::with_fixed_size_chunk({}, 100000), std::make_shared<MemoryStore>(),
        drav_storage::SharedBytes(content), kRepositoryId, drav_base::Context(), repository->remote_session, nullptr));
    ASSERT_TRUE(uploaded);
    const Address top = uploaded.value().first;
    // Three pieces of 100000 bytes and the list itself.
    ASSERT_EQ(repository->remote_session->held.size(), 4u);
    for (bool descend : {false, true}) {
        SCOPED_TRACE(descend);
        // Each pass needs an empty local store: a list kept from the first pass would count as
        // present in the second, and nothing would be followed.
        auto fresh = std::make_shared<FakeRepository>();
        fresh->remote_session = repository->remote_session;
        fresh->connection = std::make_shared<FakeRemote>(fresh->remote_session);
        EXPECT_EQ(in_call(cache(fresh, {top}, descend)).value(), descend ? 4u : 1u);
        EXPECT_TRUE(is_stored_local(*fresh, top));
        const auto list = *fresh->store->record(kRepositoryId, top);
        // Entry 1 is the second piece. It is looked up by the hash that the stored list gives, so
        // the list must have arrived in both passes.
        const Address piece(drav_storage::FragmentListView(list.payload->span()).hash(1), drav_base::Context());
        EXPECT_EQ(is_stored_local(*fresh, piece), descend);
    }
}

TEST(CollectAddresses, DifferenceOfSortedLists) {
    // Sets only the first byte of the hash and leaves the rest zero, so the addresses sort by that
    // number.
    auto a = [](std::uint8_t b) { return Address(drav_base::Hash(std::array<std::uint8_t, 32>{b}), {}); };
    struct Case {
        std::vector<Address> old, added, expected;
    };
    // Both inputs are sorted. The result is what `added` has and `old` lacks, in order, and
    // entries found only in `old` are not reported: {1, 3} against {1, 2, 3, 4} gives {2, 4}.
    const Case cases[] = {
        {{}, {a(1), a(2)}, {a(1), a(2)}},
        {{a(1), a(3)}, {a(1), a(2), a(3), a(4)}, {a(2), a(4)}},
        {{a(2)}, {a(1), a(2), a(3)}, {a(1), a(3)}},
        {{a(5), a(6)}, {a(1), a(2)}, {a(1), a(2)}},
        {{a(1), a(2)}, {a(1), a(2)}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(drav_revision::state::collect_diff_addresses(c.old, c.added), c.expected);
}

TEST_F(ImmutableAccess, NewAddressesAreExpandedThroughLists) {
    const auto content = content_test::random_bytes(600000, 17);
    const Address top = store_content(content).first;
    const auto top_record = *repository->store->record(kRepositoryId, top);
    const std::size_t children = drav_storage::FragmentListView(top_record.payload->span()).size();
    auto collect = [&](std::vector<Address> addresses, bool exclude_marked) {
        auto collected = in_call(drav_revision::state::collect_new_addresses(addresses, repository, exclude_marked));
        EXPECT_TRUE(collected);
        auto list = collected.value();
        // Sorted here so that the checks do not depend on the order of collection; the
        // binary_search below needs it as well.
        std::sort(list.begin(), list.end());
        return list;
    };
    // The list and its children are collected, while the zero address is dropped and adds nothing
    // to the count.
    EXPECT_EQ(collect({top, Address()}, false).size(), children + 1);
    // Marked as held by the remote: left out, its children still examined.
    auto marked = top_record;
    marked.header.flags |= drav_storage::FLAG_REMOTE_HELD;
    // Inserting under the same address replaces the record. Only the header's flags differ, so the
    // list can still be read for its children.
    repository->store->insert(kRepositoryId, top, marked.header, marked.payload);
    auto without_top = collect({top}, true);
    EXPECT_EQ(without_top.size(), children);
    EXPECT_FALSE(std::binary_search(without_top.begin(), without_top.end(), top));
    // The mark matters only when the caller asks to leave marked records out; with `false` the
    // same record is collected again.
    EXPECT_EQ(collect({top}, false).size(), children + 1);
    // A store that cannot answer makes the address new, alone.
    repository->store->fail_queries = true;
    // Its list cannot be read, so there are no children to add. The address is still reported even
    // with exclude_marked, since the mark cannot be read either and leaving it out could lose
    // content.
    EXPECT_EQ(collect({top}, true), std::vector<Address>{top});
}

}  // namespace
