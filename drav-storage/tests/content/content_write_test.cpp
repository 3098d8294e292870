// Writing content: leaf addresses are the b3sum of the bytes, longer content gets the address
// of its top fragment list (built here from an independent model of the chunker and b3sum of
// the list bytes), nested lists, hash-only mode, fixed-size chunks, failures and files.
#include <gtest/gtest.h>
#include <lz4.h>
#include <zstd.h>

#include <thread>

#include "chunk_model.h"
#include "drav_storage/chunking/write_fragmented.h"
#include "drav_storage/compression/compress.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/fragment/fragment_list.h"
#include "drav_storage/write/write_content.h"
#include "memory_store.h"
#include "test_support.h"

namespace {

using namespace drav_storage;
using content_test::MemoryStore;
using content_test::run;
using content_test::b3sum_of;
namespace rt = drav_base::runtime;

// Fills the whole context with one repeated byte, so contexts built from different values differ
// in each byte and a mix-up shows in any comparison.
drav_base::Context context_of(std::uint8_t b) {
    drav_base::Context c;
    c.bytes.fill(b);
    return c;
}

// Partition and context hold different fills, so an address looked up with the two swapped would
// not match what the write recorded.
const drav_base::Context kPartition = context_of(1);
const drav_base::Context kContext = context_of(7);

// Writes one 40-byte list entry without using the library's own writer: 64 hex digits become 32
// hash bytes, then the offset follows as 8 bytes, lowest byte first. An offset of 1000 (0x3E8) is
// laid down as E8 03 and six zero bytes. Keeping this separate from FragmentListEntry lets the
// tests check the stored layout rather than agree with it by construction.
void append_entry(std::vector<std::uint8_t>& list, const std::string& hex, std::uint64_t offset) {
    for (std::size_t i = 0; i < 64; i += 2)
        list.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    for (int i = 0; i < 8; ++i) list.push_back(static_cast<std::uint8_t>(offset >> (8 * i)));
}

// The two vectors run in parallel: entry i of the list describes chunk i, and its offset is the
// sum of the lengths before it.
struct ExpectedObject {
    std::vector<std::size_t> chunk_lengths;
    std::vector<std::uint8_t> list;  // the level-1 list as b3sum sees the chunks
};

// What the stored object must be: the model's chunks, each named by b3sum, in one list.
ExpectedObject expected_object(const std::vector<std::uint8_t>& content, std::size_t fixed = 0) {
    ExpectedObject out;
    if (fixed) {
        // Full chunks come first and the last one takes the rest: 1048576 bytes at 100000 give ten
        // full chunks and one of 48576, so the list is 11 * 40 = 440 bytes.
        for (std::size_t at = 0; at < content.size(); at += fixed)
            out.chunk_lengths.push_back(std::min(fixed, content.size() - at));
    } else {
        out.chunk_lengths = content_test::model_lengths(chunking::CONTENT_CHUNK_SIZES, content);
    }
    // One b3sum run over all chunk files.
    content_test::TempDir dir;
    // Without names, b3sum prints just the digest and a newline for each file, which is what makes
    // the fixed stride used below possible. Callers pass non-empty content, so the command names
    // at least one file.
    std::string command = std::string(B3SUM_PATH) + " --no-names";
    std::size_t at = 0;
    for (std::size_t i = 0; i < out.chunk_lengths.size(); ++i) {
        auto path = dir.path() / ("chunk" + std::to_string(i));
        content_test::write_file(path, std::vector<std::uint8_t>(content.begin() + static_cast<long>(at),
                                                                 content.begin() +
                                                                     static_cast<long>(at + out.chunk_lengths[i])));
        // Files are added in chunk order, and b3sum prints its digests in argument order, so
        // digest i belongs to chunk i.
        command += " '" + path.string() + "'";
        at += out.chunk_lengths[i];
    }
    auto [digests, status] = content_test::run_command(command);
    EXPECT_EQ(status, 0);
    at = 0;
    for (std::size_t i = 0; i < out.chunk_lengths.size(); ++i) {
        // Each output line is 64 hex digits plus a newline, hence the stride of 65: the digest of
        // chunk 2 starts at character 130.
        append_entry(out.list, digests.substr(i * 65, 64), at);
        at += out.chunk_lengths[i];
    }
    return out;
}

// Runs a whole write_content call to its result, with the test partition and context filled in.
// With no tracker, the tests read the store as soon as this returns; with one, they must wait on
// the tracker first, so a caller that needs it keeps its own pointer and passes a copy.
Result<WriteResult, StorageError> write(std::shared_ptr<MemoryStore> store, const std::vector<std::uint8_t>& content,
                                        WriteOptions options = WriteOptions{},
                                        std::shared_ptr<WriteTracker> tracker = nullptr,
                                        drav_base::Context context = kContext) {
    return run(write_content(options, std::move(store), SharedBytes(content), kPartition, context, nullptr,
                             std::move(tracker)));
}

TEST(WriteContent, LeafAddressesAreTheB3sumOfTheBytes) {
    // The sizes end at 262144, the longest content that is still a single leaf. Odd sizes get
    // random bytes and even ones compressible bytes, so both kinds of payload are covered. The
    // size also serves as the seed, which keeps the data the same on each run.
    for (std::size_t n : {std::size_t{1}, std::size_t{4095}, std::size_t{100000}, std::size_t{262144}}) {
        auto store = std::make_shared<MemoryStore>();
        auto content = n % 2 ? content_test::random_bytes(n, static_cast<std::uint32_t>(n))
                             : content_test::compressible_bytes(n, static_cast<std::uint32_t>(n));
        auto result = write(store, content);
        ASSERT_TRUE(result) << n;
        const auto& [address, header] = result.value();
        EXPECT_EQ(address.hash.to_string(), b3sum_of(content)) << n;
        EXPECT_EQ(address.context, kContext);
        EXPECT_EQ(header.size_content, n);
        EXPECT_EQ(header.flags & FLAG_FRAGMENTED, 0u);
        // One record, whose payload decodes to the content.
        auto record = store->record(kPartition, address);
        ASSERT_TRUE(record && record->payload) << n;
        // The payload may be compressed, yet the address names the original bytes. hash_fragment
        // is given the header as well as the payload and has to arrive at that same address.
        EXPECT_EQ(hash::hash_fragment(record->header, record->payload->span()).value(), address.hash);
        EXPECT_EQ(store->fragment_count(), 1u);
    }
}

TEST(WriteContent, LongerContentIsAddressedByItsTopFragmentList) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> content;
        std::size_t fixed;
    };
    std::vector<Row> rows;
    rows.push_back({"one byte over a fragment", content_test::random_bytes(262145, 1), 0});
    rows.push_back({"random, 3 MiB", content_test::random_bytes(3 * 1048576 + 7, 2), 0});
    rows.push_back({"text, 2 MiB", content_test::compressible_bytes(2 * 1048576, 3), 0});
    // Zero chunks of equal length have equal hashes, so several list entries can name the same
    // record. The loop below therefore looks chunks up by address and makes no claim about how
    // many records there are.
    rows.push_back({"zeros, 1 MiB", std::vector<std::uint8_t>(1048576 + 100, 0), 0});
    rows.push_back({"fixed chunks of 100000", content_test::random_bytes(1048576, 4), 100000});
    for (const auto& row : rows) {
        auto store = std::make_shared<MemoryStore>();
        WriteOptions options;
        options.fixed_size_chunk = row.fixed;
        auto result = write(store, row.content, options);
        ASSERT_TRUE(result) << row.name;
        const auto& [address, header] = result.value();

        ExpectedObject expected = expected_object(row.content, row.fixed);
        EXPECT_EQ(address.hash.to_string(), b3sum_of(expected.list)) << row.name;
        // The two sizes in a list header measure different things: the payload size is the length
        // of the list itself, while the content size is the length of everything the list stands
        // for.
        EXPECT_EQ(header, (Fragment{FLAG_FRAGMENTED, static_cast<std::uint32_t>(expected.list.size()),
                                    row.content.size()}))
            << row.name;
        auto list = store->record(kPartition, address);
        ASSERT_TRUE(list && list->payload) << row.name;
        EXPECT_EQ(std::vector<std::uint8_t>(list->payload->span().begin(), list->payload->span().end()),
                  expected.list)
            << row.name;
        // Every chunk is recorded under its own address and holds its bytes; the zstd frames
        // we stored, concatenated, are decoded by the zstd tool into the chunks they stand for.
        std::vector<std::uint8_t> frames, framed_content;
        std::size_t at = 0;
        for (std::size_t i = 0; i < expected.chunk_lengths.size(); ++i) {
            auto entry = FragmentListEntry::read_from(expected.list.data() + i * FRAGMENT_LIST_ENTRY_SIZE);
            // A list entry holds a hash and an offset but no context, so the full address of a
            // chunk is made by adding the context the content was written with.
            auto chunk = store->record(kPartition, drav_base::Address(entry.hash, kContext));
            ASSERT_TRUE(chunk && chunk->payload) << row.name << " chunk " << i;
            auto decoded = is_compressed(chunk->header)
                               ? decompress(chunk->header, chunk->payload->span()).value().second
                               : ByteBuffer(chunk->payload->span().begin(), chunk->payload->span().end());
            EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), row.content.begin() + static_cast<long>(at)))
                << row.name << " chunk " << i;
            EXPECT_EQ(decoded.size(), expected.chunk_lengths[i]);
            // Chunks stored without a zstd frame are left out of both buffers, so the tool's
            // output and framed_content still cover the same chunks in the same order.
            if (chunk->header.flags & FLAG_ZSTD) {
                frames.insert(frames.end(), chunk->payload->span().begin(), chunk->payload->span().end());
                framed_content.insert(framed_content.end(), decoded.begin(), decoded.end());
            }
            at += expected.chunk_lengths[i];
        }
        // Content that does not compress may leave no frames at all, and then there is nothing to
        // give to the tool.
        if (!frames.empty()) {
            content_test::TempDir frames_dir;
            content_test::write_file(frames_dir.path() / "frames", frames);
            // The zstd tool decodes a file of several frames one after another and joins their
            // output, so a single run covers all the frames of the row.
            auto [out, status] = content_test::run_command(std::string(ZSTD_PATH) + " -q -d -c '" +
                                                           (frames_dir.path() / "frames").string() + "'");
            EXPECT_EQ(status, 0) << row.name;
            // The sizes are compared first because this form of std::equal takes its length from
            // framed_content and would read past the end of a shorter output.
            EXPECT_TRUE(out.size() == framed_content.size() &&
                        std::equal(framed_content.begin(), framed_content.end(),
                                   reinterpret_cast<const std::uint8_t*>(out.data())))
                << row.name;
        }
    }
}

// What is stored for given content never changes with how it is produced: every compressed
// leaf is the codec's own one-shot encoding of its chunk (zstd at the process's level, or one
// LZ4 block), byte for byte and no longer, so stores written before and after hold the same
// payloads for the same bytes.
TEST(WriteContent, StoredPayloadsAreTheCodecsOneShotEncodingOfTheirChunks) {
    struct Row {
        const char* name;
        std::uint32_t mode;
        std::uint32_t codec_flag;
    };
    const Row rows[] = {{"zstd, the default", ModeDefault, FLAG_ZSTD}, {"LZ4", ModeLz4, FLAG_LZ4}};
    const auto content = content_test::compressible_bytes(1048576 + 333, 21);
    const std::vector<std::size_t> lengths = content_test::model_lengths(chunking::CONTENT_CHUNK_SIZES, content);
    // Several chunks are required so that the payload comparison covers more than one leaf and the
    // offsets are put to use.
    ASSERT_GT(lengths.size(), 3u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The mode is a global shared by the process, so it has to be set before the write begins
        // and applies to whatever is compressed until it is put back.
        COMPRESSION_MODE = row.mode;
        auto store = std::make_shared<MemoryStore>();
        auto result = write(store, content, WriteOptions{});
        // Put back before the first ASSERT, because a failing ASSERT returns from the test at once
        // and would otherwise leave LZ4 switched on for the tests that follow.
        COMPRESSION_MODE = ModeDefault;
        ASSERT_TRUE(result);
        auto list = store->record(kPartition, result.value().first);
        ASSERT_TRUE(list && list->payload);
        const FragmentListView entries(list->payload->span());
        ASSERT_EQ(entries.size(), lengths.size());
        std::size_t at = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE("chunk " + std::to_string(i));
            const std::uint8_t* chunk = content.data() + at;
            const std::size_t n = lengths[i];
            // The sum of the two worst-case bounds is enough for either codec, so neither encoder
            // can fail for lack of room. The buffer is cut to the encoded length afterwards, so
            // that the comparison covers length as well as bytes.
            std::vector<std::uint8_t> expected(ZSTD_compressBound(n) + LZ4_compressBound(static_cast<int>(n)));
            std::size_t encoded = 0;
            if (row.mode == ModeLz4) {
                encoded = static_cast<std::size_t>(LZ4_compress_default(
                    reinterpret_cast<const char*>(chunk), reinterpret_cast<char*>(expected.data()), static_cast<int>(n),
                    static_cast<int>(expected.size())));
            } else {
                // ZSTD_compress returns either a length or an error code in the same type, so the
                // result has to pass ZSTD_isError before it is used as a size.
                encoded = ZSTD_compress(expected.data(), expected.size(), chunk, n, compression_level());
                ASSERT_FALSE(ZSTD_isError(encoded));
            }
            expected.resize(encoded);
            auto leaf = store->record(kPartition, drav_base::Address(entries.hash(i), kContext));
            ASSERT_TRUE(leaf && leaf->payload);
            // The whole header is compared, so the flags must be exactly the codec's flag. A chunk
            // kept uncompressed, or one marked with any further bit, fails here.
            EXPECT_EQ(leaf->header, (Fragment{row.codec_flag, static_cast<std::uint32_t>(encoded), n}));
            EXPECT_EQ(std::vector<std::uint8_t>(leaf->payload->span().begin(), leaf->payload->span().end()), expected);
            at += n;
        }
    }
}

// Pins the boundary from both sides: 262145 bytes become a list and 262144 bytes a leaf. The
// longer write goes first because pop_back then shortens the same buffer, which also means the
// last check hashes the 262144-byte content.
TEST(WriteContent, ExactlyOneFragmentIsALeafAndOneByteMoreIsAList) {
    auto store = std::make_shared<MemoryStore>();
    auto content = content_test::random_bytes(262145, 11);
    auto longer = write(store, content);
    content.pop_back();
    auto exact = write(store, content);
    ASSERT_TRUE(longer && exact);
    EXPECT_EQ(longer.value().second.flags & FLAG_FRAGMENTED, FLAG_FRAGMENTED);
    EXPECT_EQ(exact.value().second.flags & FLAG_FRAGMENTED, 0u);
    EXPECT_EQ(exact.value().first.hash.to_string(), b3sum_of(content));
}

TEST(WriteContent, HeaderBitsComeFromTheOptionsOnEveryFragment) {
    auto store = std::make_shared<MemoryStore>();
    WriteOptions options;
    options.keep_local = true;
    options.header_bit17 = true;
    auto small = write(store, content_test::random_bytes(5000, 1), options);
    ASSERT_TRUE(small);
    // Both options together give 0x30000. The 5000 random bytes do not shrink, so no codec flag is
    // set and the payload size equals the content size.
    EXPECT_EQ(small.value().second, (Fragment{0x30000, 5000, 5000}));
    auto large = write(store, content_test::random_bytes(700000, 2), options);
    ASSERT_TRUE(large);
    // Covers the small leaf as well as the chunks and the list of the large write. It has to come
    // before the plain writes below, which put the same addresses into this store without the
    // bits.
    for (const auto& [key, record] : store->all()) EXPECT_EQ(record.header.flags & 0x30000u, 0x30000u);
    // The bits are not part of any address.
    EXPECT_EQ(large.value().first, write(store, content_test::random_bytes(700000, 2)).value().first);
    EXPECT_EQ(small.value().first, write(store, content_test::random_bytes(5000, 1)).value().first);
}

TEST(WriteContent, TheContextChangesTheAddressButNotTheHash) {
    auto store = std::make_shared<MemoryStore>();
    auto content = content_test::random_bytes(400000, 3);
    auto first = write(store, content);
    auto again = write(store, content);
    auto other = write(store, content, WriteOptions{}, nullptr, context_of(8));
    ASSERT_TRUE(first && again && other);
    EXPECT_EQ(first.value().first, again.value().first);
    // Hashes cover content bytes, and for a list its hashes and offsets. The context is in
    // neither, so it changes the address through its own field alone.
    EXPECT_EQ(first.value().first.hash, other.value().first.hash);
    EXPECT_NE(first.value().first, other.value().first);
}

TEST(WriteContent, AnEmptyBufferIsRefused) {
    auto store = std::make_shared<MemoryStore>();
    auto result = write(store, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "zero size or zero hash buffers can not be stored");
    EXPECT_EQ(store->puts, 0);
}

TEST(WriteContent, AFailingChunkFailsTheWriteAndNoListIsWritten) {
    auto store = std::make_shared<MemoryStore>();
    auto content = content_test::random_bytes(2 * 1048576, 5);
    ExpectedObject expected = expected_object(content);
    ASSERT_GT(expected.chunk_lengths.size(), 3u);
    // Refuses the third chunk, whose hash is read from entry 2 of the expected list. The check
    // above makes sure that entry exists and that at least one more chunk follows the failing one.
    store->refuse(FragmentListEntry::read_from(expected.list.data() + 2 * FRAGMENT_LIST_ENTRY_SIZE).hash);
    auto result = write(store, content);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "store put failed: disk full");
    // Every other chunk was still stored; the list was not.
    EXPECT_EQ(store->fragment_count(), expected.chunk_lengths.size() - 1);
}

TEST(WriteContent, ADispatchedWriteCompletesThroughTheTracker) {
    auto store = std::make_shared<MemoryStore>();
    auto content = content_test::compressible_bytes(3 * 1048576, 6);
    auto tracker = std::make_shared<WriteTracker>();
    auto result = write(store, content, WriteOptions{}, tracker);
    ASSERT_TRUE(result);
    // The result is the list header as built, before anything is known to be recorded.
    EXPECT_EQ(result.value().second.flags, FLAG_FRAGMENTED);
    // A tracked write can return while its stores are still running, so the record may be looked
    // up only after this wait. The tracker is moved in and must not be used again; the write was
    // given its own copy of the pointer.
    ASSERT_TRUE(run(WriteTracker::await_all(std::move(tracker))));
    EXPECT_EQ(result.value().first.hash.to_string(), b3sum_of(expected_object(content).list));
    EXPECT_TRUE(store->record(kPartition, result.value().first));
}

TEST(WriteContent, CopiedContentIsNotChangedByTheCallerAfterADispatchedWrite) {
    auto store = std::make_shared<MemoryStore>();
    const std::vector<std::uint8_t> original = content_test::random_bytes(100000, 7);
    // The write gets a separate buffer, so the original survives the overwrite below and can serve
    // as the expected value.
    SharedBytes shared = SharedBytes::copy_of(original);
    WriteOptions options;
    // Asks the write to take its own copy of the bytes. The record must then hold the original
    // content even if the caller's buffer is zeroed before the store has run.
    options.copy_content = true;
    COMPRESSION_MODE = ModeNone;  // records hold the bytes themselves
    auto tracker = std::make_shared<WriteTracker>();
    auto result = run(write_content(options, store, shared, kPartition, kContext, nullptr, tracker));
    ASSERT_TRUE(result);
    // Overwrite the caller's buffer in place while the tracked store may still run.
    std::fill(const_cast<std::uint8_t*>(shared.data()), const_cast<std::uint8_t*>(shared.data()) + shared.size(), 0);
    ASSERT_TRUE(run(WriteTracker::await_all(std::move(tracker))));
    // Changed back after the wait, so that the mode stays the same while the tracked work may
    // still be compressing.
    COMPRESSION_MODE = 0;
    auto record = store->record(kPartition, result.value().first);
    ASSERT_TRUE(record && record->payload);
    EXPECT_EQ(std::vector<std::uint8_t>(record->payload->span().begin(), record->payload->span().end()), original);
}

// Lists of synthetic entries: leaf i starts at 1000 * i.
std::vector<std::uint8_t> synthetic_list(std::size_t entries) {
    std::vector<std::uint8_t> list(entries * FRAGMENT_LIST_ENTRY_SIZE);
    for (std::size_t i = 0; i < entries; ++i) {
        FragmentListEntry entry;
        // Hashes the bytes of the index, which gives each entry its own hash without any content
        // behind it. The list code is tested on the entries alone, so the leaves need not be in
        // the store.
        entry.hash = hash::hash_slice(std::string_view(reinterpret_cast<const char*>(&i), sizeof i));
        entry.offset_content = 1000 * i;
        entry.write_to(list.data() + i * FRAGMENT_LIST_ENTRY_SIZE);
    }
    return list;
}

// The covered length has to be passed in because a list holds start offsets only: the length of
// the last leaf is the covered length minus the last offset.
Result<WriteResult, StorageError> write_list(std::shared_ptr<MemoryStore> store, const std::vector<std::uint8_t>& list,
                                             std::uint64_t covered, bool hash_only, WriteOptions options = {}) {
    return run(write_fragmentlist(std::move(store), kPartition, kContext, SharedBytes(list), covered, options,
                                  hash_only, nullptr, nullptr));
}

TEST(FragmentList, TheLongestSingleListHas6553Entries) {
    auto store = std::make_shared<MemoryStore>();
    auto list = synthetic_list(6553);
    // An entry takes 40 bytes, so 6553 entries make 262120 bytes, 24 short of the 262144-byte
    // fragment limit. One more entry would make 262160 and no longer fit.
    ASSERT_EQ(list.size(), 262120u);
    auto result = write_list(store, list, 6553000, false);
    ASSERT_TRUE(result);
    EXPECT_EQ(result.value().first.hash.to_string(), b3sum_of(list));
    EXPECT_EQ(result.value().second, (Fragment{FLAG_FRAGMENTED, 262120, 6553000}));
    EXPECT_EQ(store->fragment_count(), 1u);
}

TEST(FragmentList, A6554EntryListIsNestedUnderATwoEntryTopList) {
    auto store = std::make_shared<MemoryStore>();
    auto list = synthetic_list(6554);
    const std::uint64_t covered = 6554000 - 1000 + 777;  // the last leaf is 777 bytes long
    WriteOptions options;
    options.keep_local = true;
    options.header_bit17 = true;
    auto result = write_list(store, list, covered, false, options);
    ASSERT_TRUE(result);

    // The cut falls on an entry boundary, after 6553 whole entries (262120 bytes). The second
    // piece is the single 40-byte entry that is left.
    std::vector<std::uint8_t> first_piece(list.begin(), list.begin() + 262120);
    std::vector<std::uint8_t> second_piece(list.begin() + 262120, list.end());
    std::vector<std::uint8_t> top;
    append_entry(top, b3sum_of(first_piece), 0);
    // A top entry carries the content offset at which its piece begins, not a position within the
    // list. The second piece begins with leaf 6553, which starts at 6553 * 1000 = 6553000.
    append_entry(top, b3sum_of(second_piece), 6553000);
    EXPECT_EQ(result.value().first.hash.to_string(), b3sum_of(top));
    // 0x30001 is the list flag together with the two option bits, and 80 is two entries of 40
    // bytes. The content size is that of the whole content, 6553777, not of the lists below.
    EXPECT_EQ(result.value().second, (Fragment{0x30001, 80, covered}));

    auto piece = [&](const std::vector<std::uint8_t>& bytes) {
        return store->record(kPartition, drav_base::Address(hash::hash_slice(bytes), kContext));
    };
    ASSERT_TRUE(piece(first_piece) && piece(second_piece));
    EXPECT_EQ(piece(first_piece)->header, (Fragment{0x30001, 262120, 6553000}));
    // The last piece covers what remains after its start offset: 6553777 - 6553000 = 777 bytes.
    // Pieces carry the option bits just as the top list does.
    EXPECT_EQ(piece(second_piece)->header, (Fragment{0x30001, 40, covered - 6553000}));
    EXPECT_EQ(store->fragment_count(), 3u);
}

TEST(FragmentList, HashOnlyGivesTheStoredAddressAndStoresNothing) {
    // The three sizes give a single list, two pieces, and a wider split: the last is 42941 + 20000
    // = 62941 entries, which makes nine full pieces and one of 3964 under a ten-entry top list.
    for (std::size_t entries : {std::size_t{3}, std::size_t{6554}, std::size_t{6553 * 6553 / 1000 + 20000}}) {
        auto list = synthetic_list(entries);
        auto quiet = std::make_shared<MemoryStore>();
        auto stored = std::make_shared<MemoryStore>();
        auto hashed = write_list(quiet, list, 1000 * entries, true);
        auto written = write_list(stored, list, 1000 * entries, false);
        ASSERT_TRUE(hashed && written) << entries;
        // Compares address and header together, so hash-only mode has to split and nest exactly as
        // a storing write does.
        EXPECT_EQ(hashed.value(), written.value()) << entries;
        EXPECT_EQ(quiet->puts, 0);
    }
    // The same for content: the chunker's hash-only mode stores nothing.
    auto content = content_test::random_bytes(1048576, 8);
    auto quiet = std::make_shared<MemoryStore>();
    auto hashed = run(write_fragmented(WriteOptions{}, quiet, SharedBytes(content), kPartition, kContext, nullptr,
                                       nullptr, true));
    ASSERT_TRUE(hashed);
    EXPECT_EQ(hashed.value().first, write(std::make_shared<MemoryStore>(), content).value().first);
    EXPECT_EQ(quiet->puts, 0);
}

// The two modes differ for empty content. Hash-only returns the hash of zero bytes with a list
// header of size zero, while the storing mode is refused with an error before anything is put.
TEST(FragmentList, EmptyContentHashesAsTheEmptyListAndIsNotStored) {
    auto store = std::make_shared<MemoryStore>();
    auto hashed = run(write_fragmented(WriteOptions{}, store, SharedBytes(), kPartition, kContext, nullptr, nullptr,
                                       true));
    ASSERT_TRUE(hashed);
    EXPECT_EQ(hashed.value().first.hash.to_string(), b3sum_of({}));
    EXPECT_EQ(hashed.value().second, (Fragment{FLAG_FRAGMENTED, 0, 0}));
    auto stored = run(write_fragmented(WriteOptions{}, store, SharedBytes(), kPartition, kContext, nullptr, nullptr,
                                       false));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), "zero size or zero hash buffers can not be stored");
    EXPECT_EQ(store->puts, 0);
}

TEST(FragmentList, OneFailingPieceFailsTheListAndOtherPiecesAreStored) {
    auto store = std::make_shared<MemoryStore>();
    auto list = synthetic_list(6553 * 2 + 5);
    // The list splits into pieces of 6553, 6553 and 5 entries, so the middle one occupies bytes
    // 262120 to 524240. Its hash is the one the store refuses.
    std::vector<std::uint8_t> second_piece(list.begin() + 262120, list.begin() + 2 * 262120);
    store->refuse(hash::hash_slice(second_piece));
    auto result = write_list(store, list, 1000 * (6553 * 2 + 5), false);
    ASSERT_FALSE(result);
    EXPECT_EQ(store->fragment_count(), 2u);  // the first and third pieces, no top list
}

TEST(WriteFromFile, StoresTheFileLikeItsBytes) {
    content_test::TempDir dir;
    // Covers a file that is one leaf and two sizes on either side of 4 MiB, both of which become
    // lists.
    for (std::size_t n : {std::size_t{1000}, std::size_t{4194304}, std::size_t{4194305}}) {
        auto content = content_test::random_bytes(n, static_cast<std::uint32_t>(n));
        auto path = dir.path() / ("file" + std::to_string(n));
        content_test::write_file(path, content);
        auto store = std::make_shared<MemoryStore>();
        auto from_file = run(write_from_file(WriteOptions{}, store, path, kPartition, kContext, nullptr, nullptr));
        ASSERT_TRUE(from_file) << n;
        // The in-memory write goes to a store of its own, so the record found below can only have
        // come from the file write.
        auto from_bytes = write(std::make_shared<MemoryStore>(), content);
        EXPECT_EQ(from_file.value(), from_bytes.value()) << n;
        EXPECT_TRUE(store->record(kPartition, from_file.value().first)) << n;
    }
}

// An empty file succeeds with a zero hash, the given context and a default header, unlike an empty
// buffer passed to write_content, which is an error. A caller has to recognise the zero hash, as
// there is no record behind it.
TEST(WriteFromFile, AnEmptyFileHasTheZeroAddressAndStoresNothing) {
    content_test::TempDir dir;
    content_test::write_file(dir.path() / "empty", {});
    auto store = std::make_shared<MemoryStore>();
    auto result = run(write_from_file(WriteOptions{}, store, dir.path() / "empty", kPartition, kContext, nullptr,
                                      nullptr));
    ASSERT_TRUE(result);
    EXPECT_EQ(result.value().first, drav_base::Address(drav_base::Hash(), kContext));
    EXPECT_EQ(result.value().second, Fragment{});
    EXPECT_EQ(store->puts, 0);
}

TEST(WriteFromFile, OpeningIsRetriedUntilTheFileAppearsOrTheWaitsRunOut) {
    content_test::TempDir dir;
    auto late = dir.path() / "late";
    auto never = dir.path() / "never";
    auto store = std::make_shared<MemoryStore>();
    // Both writes are spawned before either file exists, so their waits overlap and the test takes
    // about as long as one full series of retries.
    auto appearing = rt::spawn(write_from_file(WriteOptions{}, store, late, kPartition, kContext, nullptr, nullptr));
    auto missing = rt::spawn(write_from_file(WriteOptions{}, store, never, kPartition, kContext, nullptr, nullptr));
    // Gives both tasks time to try the open and fail, so that the first one succeeds through a
    // retry.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto content = content_test::random_bytes(3000, 9);
    content_test::write_file(dir.path() / "late.tmp", content);
    // The content is written under another name and then renamed within the same directory, so the
    // file appears complete. Writing to the awaited path directly could let a retry open it half
    // written.
    std::filesystem::rename(dir.path() / "late.tmp", late);

    auto stored = run(std::move(appearing));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored.value().first.hash.to_string(), b3sum_of(content));

    // The clock starts after the first write has finished, when part of the second one's waiting
    // is already over. The bound of five seconds therefore sits well below the full waiting time.
    const auto start = std::chrono::steady_clock::now();
    auto failed = run(std::move(missing));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is_internal());
    EXPECT_EQ(failed.error().message(), "open file: " + never.string() + ": No such file or directory");
    // About ten seconds of waits in all, most of them after the first file appeared.
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
