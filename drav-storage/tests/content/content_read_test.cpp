// Reading stored objects back: content written through the write path into the local store
// comes back byte-identical into memory (whole and by range), as a stream and into a file
// (mapped, through positioned writes, in place), and reading into a file never leaves a part
// of an object under the target's name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>

#include "drav_base/runtime/channel.h"
#include "drav_storage/defragment/output_buffer.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/read/read_into_file.h"
#include "drav_storage/read/read_object.h"
#include "drav_storage/write/write_content.h"
#include "memory_store.h"
#include "read_support.h"
#include "test_support.h"

namespace {

using namespace drav_storage;
using content_test::run;
using content_test::Streamed;
using content_test::drain;
namespace rt = drav_base::runtime;
namespace fs = std::filesystem;

drav_base::Context context_of(std::uint8_t b) {
    drav_base::Context c;
    c.bytes.fill(b);
    return c;
}

const drav_base::Context kPartition = context_of(1);
const drav_base::Context kContext = context_of(7);

std::vector<std::uint8_t> bytes_of(const SharedBytes& b) { return {b.data(), b.data() + b.size()}; }

// Starts the stream and drains it in the same task, as a caller with a small channel would.
rt::Task<std::pair<Status<StorageError>, Streamed>> stream_object(std::shared_ptr<ImmutableStore> store,
                                                                   drav_base::Address address, ReadOptions options,
                                                                   std::shared_ptr<StorageSession> session,
                                                                   std::size_t capacity) {
    auto [sender, receiver] = rt::bounded_channel<read::StreamItem>(capacity);
    auto drained = rt::spawn(drain(std::move(receiver)));
    Status<StorageError> started =
        co_await read::read_stream(std::move(store), kPartition, address, options, std::move(session), std::move(sender));
    Streamed out = co_await drained;
    co_return std::pair<Status<StorageError>, Streamed>{std::move(started), std::move(out)};
}

class ReadBack : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = local::create(dir.path() / "store", local::ImmutableStoreOptions{}, false);
        ASSERT_TRUE(opened) << opened.error().display();
        store = std::move(opened).value();
    }

    WriteResult write(const std::vector<std::uint8_t>& content, WriteOptions options = WriteOptions{}) {
        auto written = run(write_content(options, store, SharedBytes(content), kPartition, kContext, nullptr, nullptr));
        EXPECT_TRUE(written) << written.error().message();
        return written.value();
    }

    content_test::TempDir dir;
    std::shared_ptr<ImmutableStore> store;
};

struct RoundTripCase {
    const char* name;
    std::size_t size;
    bool compressible;
    std::uint64_t fixed_chunk;  // 0: content-defined
};

// Sizes at the edges of one fragment, objects of many content-defined chunks (raw and
// compressed leaves), and small fixed chunks, whose fragment list outgrows one fragment and
// is nested.
const RoundTripCase kRoundTrips[] = {
    {"empty", 0, false, 0},
    {"one byte", 1, false, 0},
    {"exactly one fragment", 262144, false, 0},
    {"one byte over one fragment", 262145, false, 0},
    {"many random chunks", 3 * 1048576 + 17, false, 0},
    {"many compressed chunks", 3 * 1048576 + 5, true, 0},
    {"nested lists", 6554 * 64 + 10, false, 64},
};

TEST_F(ReadBack, RoundTripsIntoMemoryAsStreamAndIntoFiles) {
    for (const RoundTripCase& c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        const auto content =
            c.compressible ? content_test::compressible_bytes(c.size, 3) : content_test::random_bytes(c.size, 5);
        WriteOptions options;
        if (c.fixed_chunk) options = WriteOptions::with_fixed_size_chunk(options, c.fixed_chunk);
        // Through a file, as files are stored: an empty one becomes the empty object.
        const fs::path source = dir.path() / "source.bin";
        content_test::write_file(source, content);
        auto stored = run(write_from_file(options, store, source, kPartition, kContext, nullptr, nullptr));
        ASSERT_TRUE(stored) << stored.error().message();
        const WriteResult written = stored.value();
        EXPECT_EQ(written.second.size_content, c.size);

        auto whole = run(read::read(store, kPartition, written.first, ReadOptions{}, nullptr));
        ASSERT_TRUE(whole) << whole.error().message();
        EXPECT_EQ(bytes_of(whole.value()), content);

        auto [started, streamed] = run(stream_object(store, written.first, ReadOptions{}, nullptr, 2));
        ASSERT_TRUE(started) << started.error().message();
        EXPECT_FALSE(streamed.failure);
        EXPECT_EQ(streamed.bytes, content);

        struct FileWay {
            const char* name;
            bool file_writes;
            bool in_place;
        };
        for (const FileWay way : {FileWay{"mapped", false, false}, FileWay{"positioned writes", true, false},
                                  FileWay{"in place", false, true}}) {
            SCOPED_TRACE(way.name);
            const fs::path target = dir.path() / (std::string("out-") + way.name + ".bin");
            // An older, longer file is replaced, not patched.
            content_test::write_file(target, std::vector<std::uint8_t>(c.size + 4096, 0xEE));
            ReadOptions file_options;
            file_options.file_writes = way.file_writes;
            file_options.in_place = way.in_place;
            file_options.sync = true;
            auto done = run(read::read_into_file(store, kPartition, written.first, file_options, nullptr, target,
                                                 ".~dravtemp"));
            ASSERT_TRUE(done) << done.error().message();
            EXPECT_EQ(content_test::read_file(target), content);
            EXPECT_EQ(done.value().first, written.second);
            const bool leaf = !(written.second.flags & FLAG_FRAGMENTED);
            // A single fragment reports the written file; a list does not.
            EXPECT_EQ(done.value().second.has_value(), leaf);
            if (leaf) {
                EXPECT_EQ(done.value().second->size, c.size);
            }
            EXPECT_FALSE(fs::exists(read::temporary_path(target, ".~dravtemp")));
        }
    }
}

TEST_F(ReadBack, FileWrittenFromDiskReadsBackAsTheSameFile) {
    const auto content = content_test::compressible_bytes(5 * 1048576 + 3, 9);
    const fs::path source = dir.path() / "source.txt";
    content_test::write_file(source, content);
    auto written = run(write_from_file(WriteOptions{}, store, source, kPartition, kContext, nullptr, nullptr));
    ASSERT_TRUE(written) << written.error().message();
    const fs::path target = dir.path() / "copy.txt";
    auto done = run(read::read_into_file(store, kPartition, written.value().first, ReadOptions{}, nullptr, target,
                                         ".dravtmp"));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(content_test::b3sum_of(content_test::read_file(target)), content_test::b3sum_of(content));
}

TEST_F(ReadBack, RangesOfAnObjectAreCutAtItsEnd) {
    const auto content = content_test::random_bytes(2 * 1048576 + 333, 11);
    const auto small = content_test::random_bytes(15, 12);
    const WriteResult list = write(content);
    const WriteResult leaf = write(small);
    ASSERT_TRUE(list.second.flags & FLAG_FRAGMENTED);

    struct RangeCase {
        const char* name;
        const WriteResult* object;
        const std::vector<std::uint8_t>* bytes;
        std::uint64_t start, end;
    };
    const std::uint64_t n = content.size();
    const RangeCase cases[] = {
        {"leaf tail past the end", &leaf, &small, 10, 20},
        {"leaf start at the end", &leaf, &small, 15, 30},
        {"start above end", &leaf, &small, 9, 3},
        {"list middle across chunks", &list, &content, 100000, 1500000},
        {"list one byte", &list, &content, 777777, 777778},
        {"list head", &list, &content, 0, 65536},
        {"list tail past the end", &list, &content, n - 1000, n + 5000},
        {"list start beyond the end", &list, &content, n + 1, n + 9},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = run(read::read(store, kPartition, c.object->first, ReadOptions{}, nullptr,
                                  read::ByteRange{c.start, c.end}));
        ASSERT_TRUE(got) << got.error().message();
        const std::size_t size = c.bytes->size();
        const std::size_t from = std::min<std::size_t>(c.start, size);
        const std::size_t to = std::max(from, std::min<std::size_t>(c.end, size));
        EXPECT_EQ(bytes_of(got.value()), std::vector<std::uint8_t>(c.bytes->begin() + static_cast<long>(from),
                                                                    c.bytes->begin() + static_cast<long>(to)));
    }
}

TEST_F(ReadBack, SizeLimitIsCheckedOnTheWholeObject) {
    const auto content = content_test::random_bytes(300000, 13);
    const WriteResult written = write(content);
    ReadOptions limited;
    limited.max_size = content.size();
    EXPECT_TRUE(run(read::read(store, kPartition, written.first, limited, nullptr)));
    limited.max_size = content.size() - 1;
    auto refused = run(read::read(store, kPartition, written.first, limited, nullptr, read::ByteRange{0, 10}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().get<drav_base::error::Oversized>());
    EXPECT_EQ(refused.error().message(), "Oversized: fragment size_content 300000 exceeds caller-supplied max 299999");
}

TEST_F(ReadBack, StreamOfALeafIsOneChunkAndOfAListOneChunkPerLeaf) {
    const auto small = content_test::random_bytes(1000, 14);
    auto [leaf_started, leaf] = run(stream_object(store, write(small).first, ReadOptions{}, nullptr, 1));
    ASSERT_TRUE(leaf_started);
    EXPECT_EQ(leaf.chunks, 1u);

    const auto content = content_test::random_bytes(1048576, 15);
    WriteOptions fixed = WriteOptions::with_fixed_size_chunk(WriteOptions{}, 65536);
    auto [list_started, list] = run(stream_object(store, write(content, fixed).first, ReadOptions{}, nullptr, 1));
    ASSERT_TRUE(list_started);
    EXPECT_EQ(list.chunks, 16u);
    EXPECT_EQ(list.bytes, content);
}

TEST_F(ReadBack, StreamWithoutReceiver) {
    const auto small = content_test::random_bytes(1000, 16);
    const auto content = content_test::random_bytes(1048576, 17);
    for (const auto* bytes : {&small, &content}) {
        auto [sender, receiver] = rt::bounded_channel<read::StreamItem>(4);
        receiver.close();
        auto started = run(read::read_stream(store, kPartition, write(*bytes).first, ReadOptions{}, nullptr,
                                             std::move(sender)));
        // A leaf is sent by the call itself; a list only by the background task.
        if (bytes == &small) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().message(), "stream send failed");
        } else {
            EXPECT_TRUE(started);
            // The background stream holds the store until its first send has failed.
            for (int i = 0; i < 10000 && store.use_count() > 1; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(store.use_count(), 1);
        }
    }
}

// Size of the large round trip: a few hundred MiB in CI; DRAV_TEST_LARGE_MIB raises it by
// hand (several GiB: the memory read then needs that much memory, the others do not).
std::uint64_t large_object_size() {
    std::uint64_t mib = 64;
    if (const char* text = std::getenv("DRAV_TEST_LARGE_MIB")) mib = std::max<std::uint64_t>(1, std::strtoull(text, nullptr, 10));
    return mib << 20;
}

// Compares `bytes` with the file's bytes at `offset`, a block at a time.
bool same_as_file(int fd, std::uint64_t offset, const std::uint8_t* bytes, std::size_t length) {
    std::vector<std::uint8_t> block(1 << 20);
    while (length > 0) {
        const std::size_t n = std::min(length, block.size());
        if (pread(fd, block.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) return false;
        if (std::memcmp(block.data(), bytes, n) != 0) return false;
        offset += n;
        bytes += n;
        length -= n;
    }
    return true;
}

// Drains a stream, checking each chunk against the source file as it arrives, so that the
// object is never held whole.
rt::Task<std::pair<std::uint64_t, bool>> drain_against(rt::Receiver<read::StreamItem> receiver, int fd) {
    std::uint64_t offset = 0;
    bool same = true;
    while (auto item = co_await receiver.recv()) {
        if (!*item) {
            same = false;
            continue;
        }
        const SharedBytes& chunk = item->value();
        same = same && same_as_file(fd, offset, chunk.data(), chunk.size());
        offset += chunk.size();
    }
    co_return std::pair<std::uint64_t, bool>{offset, same};
}

TEST_F(ReadBack, LargeSparseObjectRoundTripsAsStreamIntoFilesAndIntoMemory) {
    const std::uint64_t size = large_object_size();
    // Sparse zeros with a random MiB every 64 MiB and a ragged tail: many maximal chunks, a
    // few distinct ones, and a list of lists once the object passes about 1.6 GiB.
    const fs::path source = dir.path() / "large.bin";
    {
        int fd = open(source.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size + 12345)), 0);
        std::uint32_t seed = 1;
        for (std::uint64_t at = 0; at < size; at += 64ull << 20) {
            const auto block = content_test::random_bytes(1 << 20, seed++);
            ASSERT_EQ(pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)), static_cast<ssize_t>(block.size()));
        }
        close(fd);
    }
    const std::uint64_t total = size + 12345;
    auto stored = run(write_from_file(WriteOptions{}, store, source, kPartition, kContext, nullptr, nullptr));
    ASSERT_TRUE(stored) << stored.error().message();
    const drav_base::Address address = stored.value().first;
    ASSERT_EQ(stored.value().second.size_content, total);

    const int fd = open(source.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto [sender, receiver] = rt::bounded_channel<read::StreamItem>(4);
    auto drained = rt::spawn(drain_against(std::move(receiver), fd));
    auto started = run(read::read_stream(store, kPartition, address, ReadOptions{}, nullptr, std::move(sender)));
    ASSERT_TRUE(started) << started.error().message();
    auto [streamed, same] = run(std::move(drained));
    EXPECT_EQ(streamed, total);
    EXPECT_TRUE(same);

    // Into files by both writers, checked with the reference hashing tool against the source.
    const auto b3sum_file = [](const fs::path& path) {
        auto [out, status] = content_test::run_command(std::string(B3SUM_PATH) + " --no-names '" + path.string() + "'");
        EXPECT_EQ(status, 0);
        return out.substr(0, 64);
    };
    const std::string expected = b3sum_file(source);
    for (bool file_writes : {false, true}) {
        SCOPED_TRACE(file_writes ? "positioned writes" : "mapped");
        const fs::path target = dir.path() / "large-out.bin";
        ReadOptions options;
        options.file_writes = file_writes;
        auto done = run(read::read_into_file(store, kPartition, address, options, nullptr, target, ".~dravtemp"));
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(fs::file_size(target), total);
        EXPECT_EQ(b3sum_file(target), expected);
        fs::remove(target);
    }

    auto whole = run(read::read(store, kPartition, address, ReadOptions{}, nullptr));
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_EQ(whole.value().size(), total);
    EXPECT_TRUE(same_as_file(fd, 0, whole.value().data(), whole.value().size()));
    close(fd);
}

// Large read buffers ask for huge pages only while the free blocks for them exist: the count
// of free huge pages is read from the kernel's table of free blocks per order.
TEST(HugePages, FreeBlocksOfTheHugeOrderAndAboveCountAsHugePages) {
    struct Case {
        const char* name;
        const char* buddyinfo;
        unsigned order;
        std::uint64_t pages;
    };
    const Case cases[] = {
        {"zones of one node",
         "Node 0, zone      DMA      0      0      0      0      0      0      0      0      1      1      3 \n"
         "Node 0, zone    DMA32  12915  12081  10914   9139   5295   2484    875    370    163    206     66 \n"
         "Node 0, zone   Normal 147153 114549  21652   8723   5695   3605   1418   1256    653    365    126 \n",
         9, (1 + 206 + 365) + 2 * (3 + 66 + 126)},
        {"two nodes", "Node 0, zone Normal 5 0 0 0 0 0 0 0 0 2 1\nNode 1, zone Normal 0 0 0 0 0 0 0 0 0 3 0\n", 9,
         (2 + 2) + 3},
        {"a smaller huge order", "Node 0, zone Normal 1 1 1 1\n", 2, 1 + 2},
        {"no block large enough", "Node 0, zone Normal 100 100 100\n", 9, 0},
        {"no table", "", 9, 0},
        {"not a table", "something else\n", 9, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(defragment::free_huge_pages(c.buddyinfo, c.order), c.pages) << c.name;
}

TEST(TemporaryPath, SuffixFollowsTheExtension) {
    const struct {
        const char* target;
        const char* suffix;
        const char* temporary;
    } cases[] = {
        {"/w/a.txt", ".~dravtemp", "/w/a.txt.~dravtemp"},
        {"/w/archive.tar.gz", ".~dravtemp", "/w/archive.tar.gz.~dravtemp"},
        {"/w/Makefile", ".~dravtemp", "/w/Makefile..~dravtemp"},
        {"/w/.profile", ".~dravtemp", "/w/.profile..~dravtemp"},
        {"/w/notes", ".dravtmp", "/w/notes..dravtmp"},
        {"/w/notes.md", ".dravtmp", "/w/notes.md.dravtmp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read::temporary_path(c.target, c.suffix), fs::path(c.temporary)) << c.target;
        EXPECT_TRUE(read::is_temporary_name(fs::path(c.temporary).filename().native(), c.suffix)) << c.temporary;
    }
}

// A name so long that the suffix would take it past 255 bytes gets a temporary of its own that
// fits: cut short at a character's first byte, told apart from its neighbours by a digest of
// the whole name, still ending in the suffix. Names that fit keep the name with the suffix.
TEST(TemporaryPath, ANameNearTheLimitGetsATemporaryThatFits) {
    const std::string e_acute = "\xc3\xa9";  // two bytes
    const struct {
        const char* name;
        std::string target;
        bool shortened;
    } cases[] = {
        {"245 bytes", std::string(241, 'a') + ".bin", false},
        {"246 bytes", std::string(242, 'a') + ".bin", true},
        {"255 bytes", std::string(251, 'a') + ".bin", true},
        {"255 bytes without an extension", std::string(255, 'b'), true},
        {"a two-byte character across the cut", std::string(235, 'c') + e_acute + std::string(16, 'c'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = read::temporary_path(fs::path("/w") / c.target, ".~dravtemp").filename().native();
        EXPECT_LE(name.size(), 255u);
        EXPECT_TRUE(name.ends_with(".~dravtemp"));
        EXPECT_EQ(name.starts_with(c.target), !c.shortened);
        EXPECT_TRUE(read::is_temporary_name(name, ".~dravtemp"));
        if (!c.shortened) continue;
        // The cut leaves whole characters: what comes before the digest is a prefix of the name
        // that does not end inside a character.
        const std::string kept = name.substr(0, name.size() - 19);
        EXPECT_TRUE(c.target.starts_with(kept));
        EXPECT_NE(static_cast<unsigned char>(c.target[kept.size()]) & 0xC0, 0x80);
        // Two names that share their first 250 bytes get two temporaries.
        const std::string other = c.target.substr(0, c.target.size() - 1) + "z";
        EXPECT_NE(read::temporary_path(fs::path("/w") / other, ".~dravtemp").filename().native(), name);
    }
}

// Only the names the scheme gives are taken for temporaries: a user's file that merely looks
// like one is not.
TEST(TemporaryPath, OnlyTheSchemesNamesAreTemporaries) {
    const struct {
        std::string name;
        bool temporary;
    } cases[] = {
        {"a.txt.~dravtemp", true},
        {"Makefile..~dravtemp", true},
        {".profile..~dravtemp", true},
        {"a..~dravtemp", true},
        {"shared.txt~theirs.~dravtemp", true},
        {"archive.tar.gz.~dravtemp", true},
        {"notes.~dravtemp", false},
        {".profile.~dravtemp", false},
        {".~dravtemp", false},
        {"..~dravtemp", false},
        {"a.txt.~dravtemp.bak", false},
        {"a.txt.~dravtemp2", false},
        {"a.txt~dravtemp", false},
        {"a.txt.~DRAVTEMP", false},
        {"A.TXT.~Dravtemp", false},
        {"a.txt.dravtemp", false},
        {"a.txt", false},
        {"d/a.txt.~dravtemp", false},
        {std::string(236, 'a') + "-0123abcd.~dravtemp", true},
        {std::string(236, 'a') + "-0123ABCD.~dravtemp", false},
        {std::string(200, 'a') + "-0123abcd.~dravtemp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read::is_temporary_name(c.name, ".~dravtemp"), c.temporary) << c.name;
}

}  // namespace
