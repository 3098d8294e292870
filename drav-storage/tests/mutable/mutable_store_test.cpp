// Behaviour of the local mutable store: records, compare-and-swap, listing, the bucket file
// format, growth of a group and its crash-safe commit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "../fault_injection.h"
#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/mutable_read_ahead.h"
#include "drav_storage/local/mutable_store.h"
#include "drav_storage/local/new_store_tree.h"
#include "../marked_groups.h"
#include "drav_base/runtime/runtime.h"
#include "drav_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using drav_base::Context;
using drav_base::Hash;
using namespace drav_storage;
using namespace drav_storage::local;

using drav_test::TempDir;

Hash key_of(std::uint8_t b0, std::uint8_t b1, std::uint32_t n) {
    Hash h;
    h.bytes[0] = b0;
    h.bytes[1] = b1;
    h.bytes[3] = 0xAA;  // byte 2 is replaced by the kind
    std::memcpy(h.bytes.data() + 4, &n, 4);
    return h;
}

Hash value_of(std::uint64_t n) { return Hash::from_u64(n + 1); }

Context context_of(std::uint8_t b) {
    Context c;
    c.bytes[0] = b;
    return c;
}

std::shared_ptr<LocalMutableStore> open_store(const std::optional<fs::path>& dir) {
    auto store = LocalMutableStore::open(dir, 0, 1, 1000);
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().display());
    return store.ok() ? std::move(store).value() : nullptr;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> header(std::uint32_t version, std::uint32_t count, std::size_t total) {
    std::vector<std::uint8_t> bytes(total, 0);
    std::memcpy(bytes.data(), &version, 4);
    std::memcpy(bytes.data() + 8, &count, 4);
    return bytes;
}

TEST(MutableStoreRecords, StoreLoadCompareAndSwap) {
    for (bool on_disk : {false, true}) {
        SCOPED_TRACE(on_disk ? "on disk" : "in memory");
        TempDir dir;
        auto store = open_store(on_disk ? std::optional<fs::path>(dir.path()) : std::nullopt);
        Context ctx = context_of(1);
        Hash key = key_of(3, 4, 1);

        // A zero value for a missing key creates nothing.
        ASSERT_TRUE(store->store(ctx, key, Hash(), 5).ok());
        auto missing = store->load(ctx, key, 5);
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().kind(), StoreError::Kind::AddressNotFound);
        // To find, a missing record is an answer, not a failure.
        EXPECT_EQ(store->find(ctx, key, 5).value(), std::nullopt);
        auto listed = store->list(Context(), 5);
        EXPECT_TRUE(collect(listed).value().empty());

        ASSERT_TRUE(store->store(ctx, key, value_of(1), 5).ok());
        EXPECT_EQ(store->load(ctx, key, 5).value(), value_of(1));
        EXPECT_EQ(store->find(ctx, key, 5).value(), std::optional<Hash>(value_of(1)));
        // The kind is part of the key, and so is the context.
        EXPECT_FALSE(store->load(ctx, key, 6).ok());
        EXPECT_EQ(store->find(ctx, key, 6).value(), std::nullopt);
        EXPECT_FALSE(store->load(context_of(2), key, 5).ok());
        ASSERT_TRUE(store->store(context_of(2), key, value_of(2), 5).ok());
        EXPECT_EQ(store->load(ctx, key, 5).value(), value_of(1));
        EXPECT_EQ(store->load(context_of(2), key, 5).value(), value_of(2));

        // Storing zero over a record makes it absent.
        ASSERT_TRUE(store->store(ctx, key, Hash(), 5).ok());
        EXPECT_FALSE(store->load(ctx, key, 5).ok());
        EXPECT_EQ(store->find(ctx, key, 5).value(), std::nullopt);

        Hash cas_key = key_of(3, 4, 2);
        EXPECT_EQ(store->compare_and_swap(ctx, cas_key, value_of(9), value_of(7), 1).value(), Hash());
        EXPECT_FALSE(store->load(ctx, cas_key, 1).ok());  // expected non-zero on a missing key: nothing
        EXPECT_EQ(store->compare_and_swap(ctx, cas_key, Hash(), value_of(7), 1).value(), Hash());
        EXPECT_EQ(store->compare_and_swap(ctx, cas_key, Hash(), value_of(7), 1).value(), value_of(7));
        EXPECT_EQ(store->compare_and_swap(ctx, cas_key, value_of(7), value_of(8), 1).value(), value_of(7));
        EXPECT_EQ(store->load(ctx, cas_key, 1).value(), value_of(8));
    }
}

TEST(MutableStoreRecords, StoringTheSameValueLeavesTheBucketClean) {
    TempDir dir;
    auto store = open_store(dir.path());
    Hash key = key_of(9, 0, 1);
    ASSERT_TRUE(store->store(Context(), key, value_of(1), 2).ok());
    ASSERT_TRUE(store->flush(false).ok());
    EXPECT_FALSE(store->group(9).any_dirty());
    ASSERT_TRUE(store->store(Context(), key, value_of(1), 2).ok());
    EXPECT_FALSE(store->group(9).any_dirty());
}

TEST(MutableStoreRecords, ListingFiltersByKindAndContext) {
    auto store = open_store(std::nullopt);
    for (std::uint32_t n = 0; n < 50; ++n) {
        ASSERT_TRUE(store->store(context_of(n % 2), key_of(static_cast<std::uint8_t>(n * 5), 7, n), value_of(n), 3).ok());
        ASSERT_TRUE(store->store(context_of(n % 2), key_of(static_cast<std::uint8_t>(n * 5), 7, n), value_of(n), 4).ok());
    }
    auto all = store->list(Context(), 3);
    auto pairs = collect(all).value();
    EXPECT_EQ(pairs.size(), 50u);
    for (const auto& [k, v] : pairs) EXPECT_EQ(k.bytes[2], 3);
    auto filtered = store->list(context_of(1), 3);
    EXPECT_EQ(collect(filtered).value().size(), 25u);
    auto none = store->list(Context(), 0);
    EXPECT_FALSE(none.next().has_value());
    // Dropping a stream before its end stops its producer.
    { auto dropped = store->list(Context(), 4); }
}

TEST(MutableStoreOpen, NewAndOlderDirectories) {
    struct Case {
        const char* name;
        bool index_dir;
        std::optional<std::uint32_t> version_word;
        bool needs_upgrade;
        std::uint32_t written_version;
    };
    const Case cases[] = {
        {"new store", false, std::nullopt, false, 3},
        {"index without version file", true, std::nullopt, true, 1},
        {"unknown version word", true, 7u, true, 1},
        {"typed items", true, 2u, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path root = dir.path() / "mutable";
        if (c.index_dir) fs::create_directories(root / "index");
        if (c.version_word) {
            std::vector<std::uint8_t> word(4);
            std::memcpy(word.data(), &*c.version_word, 4);
            write_bytes(root / "version", word);
        }
        auto store = open_store(dir.path());
        ASSERT_TRUE(store);
        EXPECT_EQ(store->needs_upgrade(), c.needs_upgrade);
        auto written = read_bytes(root / "version");
        ASSERT_EQ(written.size(), 4u);
        std::uint32_t word;
        std::memcpy(&word, written.data(), 4);
        EXPECT_EQ(word, c.written_version);
        EXPECT_EQ(store->group(0).fan_out.load(), c.index_dir ? 256u : 1u);
    }
}

TEST(MutableStoreOpen, LevelMarkerSetsTheBucketCount) {
    TempDir dir;
    fs::path root = dir.path() / "mutable";
    fs::create_directories(format_group_path(root, 0x11));
    ASSERT_TRUE(write_level_marker(format_group_path(root, 0x11), 32, false).ok());
    auto store = open_store(dir.path());
    EXPECT_EQ(store->group(0x11).fan_out.load(), 32u);
    EXPECT_EQ(store->group(0x11).level.load(), 32u);
    EXPECT_EQ(store->group(0x12).fan_out.load(), 256u);
}

TEST(MutableStoreOpen, RejectsALevelMarkerNoGroupCanHave) {
    TempDir dir;
    fs::path root = dir.path() / "mutable";
    fs::path group_dir = format_group_path(root, 0);
    fs::create_directories(group_dir);
    std::vector<std::uint8_t> marker(16, 0);
    std::uint32_t words[4] = {level_magic, level_version, 3, 0};
    std::memcpy(marker.data(), words, 16);
    write_bytes(group_dir / "level", marker);
    auto store = LocalMutableStore::open(dir.path(), 0, 1, 1000);
    ASSERT_FALSE(store.ok());
    EXPECT_NE(store.error().display().find("Failed to read level marker for group"), std::string::npos);
}

TEST(MutableBucketFile, ReadingRules) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;  // nullptr: reads as empty
    };
    auto big = header(0xFFFFFFFFu, 0, 100);
    const Case cases[] = {
        {"50 bytes", header(3, 0, 50), nullptr},
        {"10 bytes", std::vector<std::uint8_t>(10, 0), "reading mutable store bucket header"},
        {"count 2 in 100 bytes", header(3, 2, 100), "mutable store bucket header has invalid count"},
        {"version 4", header(4, 1, 100), "Failed to deserialize storage bucket"},
        {"index word past the entries", [] {
             auto b = header(3, 1, 100);
             std::uint32_t bad = 5;
             std::memcpy(b.data() + 16, &bad, 4);
             return b;
         }(),
         "mutable store bucket header has invalid count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_bytes(dir.path() / "index_00", c.bytes);
        auto read = deserialize_mutable_files(dir.path() / "index_00");
        if (!c.error) {
            ASSERT_TRUE(read.ok());
            EXPECT_EQ(read.value().entries.size(), 0u);
            EXPECT_EQ(read.value().version, 3u);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_NE(read.error().display().find(c.error), std::string::npos) << read.error().display();
        }
    }
    // A version word with all bits set is accepted (count 0 in a 100-byte file is wrong, so
    // use the count the size implies).
    big = header(0xFFFFFFFFu, 1, 100);
    TempDir dir;
    write_bytes(dir.path() / "index_00", big);
    EXPECT_TRUE(deserialize_mutable_files(dir.path() / "index_00").ok());
}

TEST(MutableBucketFile, RoundTripAndSize) {
    TempDir dir;
    MutableStoreBucket bucket;
    std::mt19937 rng(7);
    for (int i = 0; i < 37; ++i) {
        MutableStoreEntry e{};
        for (auto& b : e.key) b = static_cast<std::uint8_t>(rng());
        for (auto& b : e.value) b = static_cast<std::uint8_t>(rng());
        insert_entry(bucket, e);
    }
    std::atomic<std::uint8_t> dirty{0};
    fs::path path = dir.path() / "index_00";
    ASSERT_TRUE(serialize_mutable_files(bucket, 3, path, DirectorySync::each_write, dirty).ok());
    EXPECT_EQ(fs::file_size(path), 16u + 84u * 37u);
    EXPECT_FALSE(fs::exists(dir.path() / "index_00.tmp"));
    auto read = deserialize_mutable_files(path);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value().index.to_vec(), bucket.index.to_vec());
    auto a = read.value().entries.to_vec();
    auto b = bucket.entries.to_vec();
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(MutableStoreEntry)), 0);
}

// A lookup answers as a search of the records in key order would, whatever the keys' first
// bytes look like: spread as hashes, all alike, alike but for the context, crowded into a narrow
// range beside a few far away; and so does a bucket read from its file, before and after its
// list of first bytes is made.
TEST(MutableBucketLookup, EveryKeyIsFoundAtItsPlaceAndEveryOtherPlacedWhereItSorts) {
    auto before = [](const MutableStoreEntry& a, const MutableStoreEntry& b) {
        if (int c = std::memcmp(a.key.data(), b.key.data(), 32)) return c < 0;
        return std::memcmp(a.context.data(), b.context.data(), 16) < 0;
    };
    struct Shape {
        const char* name;
        std::function<MutableStoreEntry(std::mt19937&, int)> make;
        int count;
    };
    auto random_entry = [](std::mt19937& rng) {
        MutableStoreEntry e{};
        for (auto& b : e.key) b = static_cast<std::uint8_t>(rng());
        for (auto& b : e.context) b = static_cast<std::uint8_t>(rng());
        for (auto& b : e.value) b = static_cast<std::uint8_t>(rng());
        return e;
    };
    const std::vector<Shape> shapes = {
        {"one record", [&](std::mt19937& rng, int) { return random_entry(rng); }, 1},
        {"two records", [&](std::mt19937& rng, int) { return random_entry(rng); }, 2},
        {"spread", [&](std::mt19937& rng, int) { return random_entry(rng); }, 700},
        {"first eight bytes alike",
         [&](std::mt19937& rng, int) {
             MutableStoreEntry e = random_entry(rng);
             std::memset(e.key.data(), 0x5a, 8);
             return e;
         },
         200},
        {"keys alike, contexts apart",
         [&](std::mt19937& rng, int i) {
             std::mt19937 same(static_cast<unsigned>(i / 4));
             MutableStoreEntry e = random_entry(same);
             for (auto& b : e.context) b = static_cast<std::uint8_t>(rng());
             return e;
         },
         240},
        {"crowded with a few far away",
         [&](std::mt19937& rng, int i) {
             MutableStoreEntry e = random_entry(rng);
             std::memset(e.key.data(), i % 60 == 0 ? 0xff : 0x10, 7);
             return e;
         },
         300},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::mt19937 rng(11);
        MutableStoreBucket bucket;
        std::vector<MutableStoreEntry> sorted;
        for (int i = 0; i < shape.count; ++i) {
            MutableStoreEntry e = shape.make(rng, i);
            if (lookup(bucket, e.context, e.key).found) continue;
            insert_entry(bucket, e);
            sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), e, before), e);
        }
        // Keys beside every record (one bit apart at the last key byte, in the first eight bytes,
        // in the context) and keys drawn afresh, none of them held.
        std::vector<MutableStoreEntry> absent;
        for (const MutableStoreEntry& e : sorted) {
            for (std::size_t at : {std::size_t{31}, std::size_t{7}, std::size_t{3}}) {
                MutableStoreEntry near = e;
                near.key[at] ^= 1;
                absent.push_back(near);
            }
            MutableStoreEntry other_context = e;
            other_context.context[15] ^= 1;
            absent.push_back(other_context);
        }
        for (int i = 0; i < 200; ++i) absent.push_back(shape.make(rng, i));
        std::erase_if(absent, [&](const MutableStoreEntry& e) { return std::binary_search(sorted.begin(), sorted.end(), e, before); });

        std::atomic<std::uint8_t> dirty{0};
        TempDir dir;
        ASSERT_TRUE(serialize_mutable_files(bucket, 3, dir.path() / "index_00", DirectorySync::each_write, dirty).ok());
        auto read = deserialize_mutable_files(dir.path() / "index_00");
        ASSERT_TRUE(read.ok());
        MutableStoreBucket from_file;
        replace_chunked(from_file.index, std::move(read.value().index));
        replace_chunked(from_file.entries, std::move(read.value().entries));

        for (const char* stage : {"as written", "read from its file", "read, its first bytes listed"}) {
            SCOPED_TRACE(stage);
            if (std::string_view(stage) == "read, its first bytes listed") refresh_prefixes(from_file);
            const MutableStoreBucket& b = std::string_view(stage) == "as written" ? bucket : from_file;
            ASSERT_EQ(b.index.size(), sorted.size());
            for (std::size_t i = 0; i < sorted.size(); ++i) {
                const MutableStoreEntry& held = b.entries[b.index[i]];
                ASSERT_EQ(std::memcmp(&held, &sorted[i], sizeof held), 0) << "index position " << i;
                const MutableLookup found = lookup(b, sorted[i].context, sorted[i].key);
                EXPECT_TRUE(found.found) << "record " << i;
                EXPECT_EQ(found.position, i);
            }
            for (const MutableStoreEntry& e : absent) {
                const MutableLookup found = lookup(b, e.context, e.key);
                EXPECT_FALSE(found.found);
                EXPECT_EQ(found.position,
                          static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), e, before) - sorted.begin()));
            }
        }
    }
}

// Counts the reads and size looks of the files open through the seam.
class CountingReads : public FileIo {
public:
    ssize_t pread(int fd, void* data, std::size_t length, off_t offset) override {
        reads.fetch_add(1);
        return FileIo::pread(fd, data, length, offset);
    }
    off_t seek_end(int fd) override {
        seeks.fetch_add(1);
        return FileIo::seek_end(fd);
    }
    std::atomic<int> reads{0};
    std::atomic<int> seeks{0};
};

// A bucket is read whole in one read, its size taken from where the read stopped; only one
// larger than that first read is measured and read on.
TEST(MutableBucketFile, ABucketIsReadInOneReadUnlessItIsLarge) {
    struct Case {
        int records;
        int reads;
        int seeks;
    };
    for (const Case c : {Case{1, 1, 0}, Case{37, 1, 0}, Case{500, 1, 0}, Case{800, 2, 1}, Case{3000, 2, 1}}) {
        SCOPED_TRACE(c.records);
        TempDir dir;
        MutableStoreBucket bucket;
        std::mt19937 rng(static_cast<unsigned>(c.records));
        for (int i = 0; i < c.records; ++i) {
            MutableStoreEntry e{};
            for (auto& b : e.key) b = static_cast<std::uint8_t>(rng());
            for (auto& b : e.value) b = static_cast<std::uint8_t>(rng());
            insert_entry(bucket, e);
        }
        std::atomic<std::uint8_t> dirty{0};
        const fs::path path = dir.path() / "index_00";
        ASSERT_TRUE(serialize_mutable_files(bucket, 3, path, DirectorySync::each_write, dirty).ok());
        CountingReads counting;
        ScopedFileIo scoped(counting);
        auto read = deserialize_mutable_files(path);
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(counting.reads.load(), c.reads);
        EXPECT_EQ(counting.seeks.load(), c.seeks);
        EXPECT_EQ(read.value().index.to_vec(), bucket.index.to_vec());
        auto a = read.value().entries.to_vec();
        auto b = bucket.entries.to_vec();
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(MutableStoreEntry)), 0);
    }
}

TEST(MutableStoreRouting, BucketOfSecondKeyByte) {
    EXPECT_EQ(route_bucket(0x00, 32), 0u);
    EXPECT_EQ(route_bucket(0x07, 32), 0u);
    EXPECT_EQ(route_bucket(0xF8, 32), 31u);
    EXPECT_EQ(route_bucket(0xFF, 32), 31u);
    EXPECT_EQ(route_bucket(0xFF, 1), 0u);
    EXPECT_EQ(route_bucket(0xAB, 256), 0xABu);
}

// Fills group g with `count` records spread over the second key byte.
void fill(LocalMutableStore& store, std::uint8_t g, std::uint32_t count) {
    for (std::uint32_t n = 0; n < count; ++n) {
        ASSERT_TRUE(store.store(Context(), key_of(g, static_cast<std::uint8_t>(n * 37), n), value_of(n), 1).ok());
    }
}

TEST(MutableStoreGrowth, BucketCountFollowsTheLargestBucket) {
    struct Case {
        std::uint64_t start;
        std::uint32_t records_in_one_bucket;
        std::uint64_t expected;
    };
    const Case cases[] = {{1, 1001, 32}, {32, 1001, 64}, {32, 4001, 256}, {1, 1000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "/" + std::to_string(c.records_in_one_bucket));
        TempDir dir;
        if (c.start > 1) {
            fs::path root = dir.path() / "mutable";
            fs::create_directories(format_group_path(root, 5));
            ASSERT_TRUE(write_level_marker(format_group_path(root, 5), static_cast<std::uint32_t>(c.start), false).ok());
        }
        auto store = open_store(dir.path());
        // Every record in bucket 0 at the starting count: second key byte 0.
        for (std::uint32_t n = 0; n < c.records_in_one_bucket; ++n) {
            ASSERT_TRUE(store->store(Context(), key_of(5, 0, n), value_of(n), 1).ok());
        }
        ASSERT_TRUE(store->flush(true).ok());
        EXPECT_EQ(store->group(5).fan_out.load(), c.expected);
        EXPECT_EQ(store->group(5).level.load(), c.expected);
    }
}

// A new store's groups that hold nothing keep one bucket across a reopen: a group written has
// its level file, and one never written has no folder (a group with a folder but no level file
// reopens at 256 buckets, and its records later spread over up to 256 bucket files).
TEST(MutableStoreGrowth, GroupsWithoutRecordsKeepOneBucketAcrossAReopen) {
    TempDir dir;
    const fs::path root = dir.path() / "mutable";
    {
        auto store = open_store(dir.path());
        fill(*store, 0x20, 1);
        ASSERT_TRUE(store->flush(true).ok());
    }
    for (int g = 0; g < 256; ++g) {
        const fs::path group_dir = format_group_path(root, static_cast<std::uint8_t>(g));
        if (g != 0x20 && !fs::exists(group_dir)) continue;
        auto marker = read_level_marker(group_dir);
        ASSERT_TRUE(marker.ok());
        ASSERT_EQ(marker.value(), 1u) << "group " << g;
    }
    auto store = open_store(dir.path());
    ASSERT_EQ(store->group(0x21).fan_out.load(), 1u);
    fill(*store, 0x21, 64);
    ASSERT_TRUE(store->flush(true).ok());
    std::size_t bucket_files = 0;
    for (const auto& file : fs::directory_iterator(format_group_path(root, 0x21))) {
        if (file.path().filename().string().rfind("index_", 0) == 0) ++bucket_files;
    }
    EXPECT_EQ(bucket_files, 1u);
}

TEST(MutableStoreGrowth, DurableCommitLeavesOnlyFinalFilesAndSurvivesReopen) {
    TempDir dir;
    {
        auto store = open_store(dir.path());
        fill(*store, 0x42, 2500);
        fill(*store, 0x43, 10);
        ASSERT_TRUE(store->flush(true).ok());
        EXPECT_EQ(store->group(0x42).fan_out.load(), 32u);
    }
    for (std::uint8_t g : {0x42, 0x43}) {
        fs::path group_dir = format_group_path(dir.path() / "mutable", g);
        EXPECT_TRUE(fs::exists(group_dir / "level"));
        for (const auto& entry : fs::directory_iterator(group_dir)) {
            std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "level" || (name.rfind("index_", 0) == 0 && name.size() == 8)) << name;
        }
    }
    auto store = open_store(dir.path());
    EXPECT_EQ(store->group(0x42).fan_out.load(), 32u);
    for (std::uint32_t n = 0; n < 2500; ++n) {
        auto v = store->load(Context(), key_of(0x42, static_cast<std::uint8_t>(n * 37), n), 1);
        ASSERT_TRUE(v.ok()) << n;
        EXPECT_EQ(v.value(), value_of(n));
    }
    auto listed = store->list(Context(), 1);
    EXPECT_EQ(collect(listed).value().size(), 2510u);
}

// Groups without a directory at open are known to be empty without reading; groups with one are
// read. Records first written into an empty group after a reopen are kept and read back.
TEST(MutableStoreReopen, GroupsWrittenBeforeAndAfterAReopenKeepTheirRecords) {
    TempDir dir;
    {
        auto store = open_store(dir.path());
        fill(*store, 0x30, 40);
        ASSERT_TRUE(store->flush(true).ok());
    }
    // A store of an older release left groups it held nothing for with a folder but without a
    // level file.
    fs::create_directories(format_group_path(dir.path() / "mutable", 0x31));
    fs::remove(format_group_path(dir.path() / "mutable", 0x31) / "level");
    auto count_listed = [](LocalMutableStore& store) {
        auto listed = store.list(Context(), 1);
        auto all = collect(listed);
        EXPECT_TRUE(all.ok()) << all.error().display();
        return all.ok() ? all.value().size() : 0;
    };
    {
        auto store = open_store(dir.path());
        EXPECT_EQ(store->group(0x31).fan_out.load(), 256u);  // an older store's count, no marker
        EXPECT_EQ(count_listed(*store), 40u);
        auto written_before = store->load(Context(), key_of(0x30, static_cast<std::uint8_t>(39 * 37), 39), 1);
        EXPECT_EQ(written_before.value(), value_of(39));
        EXPECT_FALSE(store->load(Context(), key_of(0x31, 0, 0), 1).ok());
        fill(*store, 0x31, 60);
        EXPECT_EQ(count_listed(*store), 100u);
        ASSERT_TRUE(store->flush(true).ok());
        EXPECT_EQ(count_listed(*store), 100u);
    }
    auto store = open_store(dir.path());
    for (std::uint8_t g : {0x30, 0x31}) {
        const std::uint32_t count = g == 0x30 ? 40 : 60;
        for (std::uint32_t n = 0; n < count; ++n) {
            auto v = store->load(Context(), key_of(g, static_cast<std::uint8_t>(n * 37), n), 1);
            ASSERT_TRUE(v.ok()) << int(g) << " " << n;
            EXPECT_EQ(v.value(), value_of(n));
        }
    }
    EXPECT_EQ(count_listed(*store), 100u);
}

// Counts the opens of paths that contain a text.
class CountingOpens : public FileIo {
public:
    explicit CountingOpens(std::string part) : part_(std::move(part)) {}
    int open(const char* path, int flags, mode_t mode) override {
        if (std::string(path).find(part_) != std::string::npos) opens.fetch_add(1);
        return FileIo::open(path, flags, mode);
    }
    std::atomic<int> opens{0};

private:
    std::string part_;
};

TEST(MutableStoreReopen, OnlyBucketFilesPresentAtOpenAreRead) {
    TempDir dir;
    {
        auto store = LocalMutableStore::open(dir.path(), 0, 32, 1000).value();
        ASSERT_TRUE(store->store(Context(), key_of(0x40, 0x08, 1), value_of(1), 1).ok());
        ASSERT_TRUE(store->flush(true).ok());
    }
    CountingOpens counting("/index/40/index_");
    ScopedFileIo scoped(counting);
    auto store = LocalMutableStore::open(dir.path(), 0, 32, 1000).value();
    EXPECT_EQ(store->load(Context(), key_of(0x40, 0x08, 1), 1).value(), value_of(1));
    // Every other bucket of the group has no file: each is known empty without a look.
    for (unsigned k1 = 0x10; k1 < 0x100; k1 += 8) {
        EXPECT_FALSE(store->load(Context(), key_of(0x40, static_cast<std::uint8_t>(k1), 1), 1).ok()) << k1;
    }
    EXPECT_EQ(counting.opens.load(), 1);
    // A record stored in such a bucket after the open is kept and read back after a reopen.
    ASSERT_TRUE(store->store(Context(), key_of(0x40, 0xF8, 2), value_of(2), 1).ok());
    ASSERT_TRUE(store->flush(true).ok());
    store.reset();
    store = LocalMutableStore::open(dir.path(), 0, 32, 1000).value();
    EXPECT_EQ(store->load(Context(), key_of(0x40, 0xF8, 2), 1).value(), value_of(2));
    EXPECT_EQ(store->load(Context(), key_of(0x40, 0x08, 1), 1).value(), value_of(1));
}

// Counts the syncs of one path.
class CountingSyncs : public FileIo {
public:
    explicit CountingSyncs(fs::path path) : path_(std::move(path)) {}
    int open(const char* path, int flags, mode_t mode) override {
        const int fd = FileIo::open(path, flags, mode);
        std::lock_guard<std::mutex> guard(mutex_);
        if (fd >= 0 && fs::path(path).lexically_normal() == path_) watched_.insert(fd);
        return fd;
    }
    int close(int fd) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            watched_.erase(fd);
        }
        return FileIo::close(fd);
    }
    int fsync(int fd) override {
        const int r = FileIo::fsync(fd);
        std::lock_guard<std::mutex> guard(mutex_);
        if (r == 0 && watched_.count(fd)) ++syncs;
        return r;
    }
    int syncs = 0;

private:
    fs::path path_;
    std::mutex mutex_;
    std::set<int> watched_;
};

// A flush that writes many buckets of a group makes all their renames durable with one sync of
// the group's folder.
TEST(MutableStoreFlush, AGroupFolderIsSyncedOnceForAllTheBucketsAFlushWrites) {
    for (bool durable : {false, true}) {
        SCOPED_TRACE(durable ? "durable" : "not durable");
        TempDir dir;
        auto store = LocalMutableStore::open(dir.path(), 0, 32, 1000).value();
        ASSERT_TRUE(store->store(Context(), key_of(0x40, 0x08, 1), value_of(1), 1).ok());
        ASSERT_TRUE(store->flush(true).ok());
        // Eight buckets of the group's 32.
        auto key = [](std::uint32_t n) { return key_of(0x40, static_cast<std::uint8_t>(n * 32), n + 2); };
        for (std::uint32_t n = 0; n < 8; ++n) ASSERT_TRUE(store->store(Context(), key(n), value_of(n), 1).ok());
        CountingSyncs counting((dir.path() / "mutable" / "index" / "40").lexically_normal());
        {
            ScopedFileIo scoped(counting);
            ASSERT_TRUE(store->flush(durable).ok());
        }
        EXPECT_EQ(counting.syncs, 1);
        store.reset();
        store = LocalMutableStore::open(dir.path(), 0, 32, 1000).value();
        for (std::uint32_t n = 0; n < 8; ++n) EXPECT_EQ(store->load(Context(), key(n), 1).value(), value_of(n));
    }
}

// The index folder names the group folders: a durable flush syncs it the first time since the
// opening (a folder another process made may not be named on disk yet), and after that only
// when it wrote a group that had no folder at the opening and that no sync has named since.
TEST(MutableStoreFlush, TheIndexFolderIsSyncedOnceAnOpeningAndForTheGroupFoldersAWriteMade) {
    struct Write {
        std::uint8_t group;
        bool reopen_first;
        int index_syncs;
    };
    const struct {
        const char* label;
        std::vector<Write> writes;
    } cases[] = {
        {"a group that had a folder, after the first sync", {{3, false, 1}, {3, false, 0}, {3, false, 0}}},
        {"a group made since the opening, then written again", {{3, false, 1}, {0x41, false, 1}, {0x41, false, 0}}},
        {"the first durable flush of each opening", {{3, false, 1}, {3, true, 1}, {0x41, false, 1}, {3, false, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        auto store = open_store(dir.path());
        std::uint32_t n = 0;
        for (const Write& w : c.writes) {
            if (w.reopen_first) {
                store.reset();
                store = open_store(dir.path());
            }
            ++n;
            ASSERT_TRUE(store->store(Context(), key_of(w.group, 0, 1), value_of(n), 1).ok());
            CountingSyncs counting((dir.path() / "mutable" / "index").lexically_normal());
            {
                ScopedFileIo scoped(counting);
                ASSERT_TRUE(store->flush(true).ok());
            }
            EXPECT_EQ(counting.syncs, w.index_syncs) << "write " << n;
        }
        store.reset();
        store = open_store(dir.path());
        EXPECT_EQ(store->load(Context(), key_of(c.writes.back().group, 0, 1), 1).value(), value_of(n));
    }
}

// What a power cut keeps of the folders a store made: a folder's name only once the folder
// holding it was synced after the folder was there. The store makes its folders outside the
// seam; one was there by the first opening of anything in it.
class FolderNaming : public FileIo {
public:
    int open(const char* path, int flags, mode_t mode) override {
        const int fd = FileIo::open(path, flags, mode);
        std::lock_guard<std::mutex> guard(mutex_);
        if (fd < 0) return fd;
        const fs::path opened = fs::path(path).lexically_normal();
        open_[fd] = opened;
        ++step_;
        for (fs::path f = opened; f.has_relative_path(); f = f.parent_path()) first_seen_.emplace(f, step_);
        return fd;
    }
    int close(int fd) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            open_.erase(fd);
        }
        return FileIo::close(fd);
    }
    int fsync(int fd) override {
        const int r = FileIo::fsync(fd);
        std::lock_guard<std::mutex> guard(mutex_);
        if (r == 0 && open_.count(fd)) last_sync_[open_[fd]] = ++step_;
        return r;
    }
    // The folders below `root` that a cut now would take away, the ones in `kept` aside (there
    // before, and named by then).
    std::vector<fs::path> lost_below(const fs::path& root, const std::set<fs::path>& kept) {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<fs::path> lost;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const fs::path folder = entry.path().lexically_normal();
            if (!entry.is_directory() || kept.count(folder)) continue;
            const auto seen = first_seen_.find(folder);
            const auto synced = last_sync_.find(folder.parent_path());
            const bool named = seen != first_seen_.end() && synced != last_sync_.end() && synced->second > seen->second;
            if (!named) lost.push_back(folder);
        }
        return lost;
    }

private:
    std::mutex mutex_;
    std::uint64_t step_ = 0;
    std::map<int, fs::path> open_;
    std::map<fs::path, std::uint64_t> first_seen_;
    std::map<fs::path, std::uint64_t> last_sync_;
};

std::set<fs::path> folders_below(const fs::path& root) {
    std::set<fs::path> folders;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_directory()) folders.insert(entry.path().lexically_normal());
    }
    return folders;
}

// Every flush, durable or not, syncs the bucket files it writes and their group folders, and
// names a group folder it made before it returns: a power cut right after it keeps the records
// in that folder.
TEST(MutableStoreFlush, APowerCutAfterAFlushKeepsTheGroupFoldersItMade) {
    const struct {
        const char* label;
        std::vector<std::uint8_t> groups_before;
        std::uint32_t records;
    } cases[] = {
        {"the first group of a new store, its index folder new too", {}, 1},
        {"a new group beside one on disk", {3}, 1},
        {"a new group that grows at its first flush", {3}, 1001},
    };
    for (const auto& c : cases) {
        for (bool durable : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (durable ? ", durable" : ", not durable"));
            TempDir dir;
            const fs::path root = (dir.path() / "mutable").lexically_normal();
            auto store = open_store(dir.path());
            for (std::uint8_t g : c.groups_before) {
                ASSERT_TRUE(store->store(Context(), key_of(g, 0, 1), value_of(1), 1).ok());
            }
            ASSERT_TRUE(store->flush(true).ok());
            const std::set<fs::path> before = folders_below(root);
            fill(*store, 0x41, c.records);
            FolderNaming naming;
            std::vector<fs::path> lost;
            {
                ScopedFileIo scoped(naming);
                ASSERT_TRUE(store->flush(durable).ok());
                lost = naming.lost_below(root, before);
            }
            store.reset();
            for (const fs::path& folder : lost) {
                ADD_FAILURE() << folder << " is not named on disk after the flush returned";
                fs::remove_all(folder);
            }
            store = open_store(dir.path());
            ASSERT_NE(store, nullptr);
            std::uint32_t kept = 0;
            for (std::uint32_t n = 0; n < c.records; ++n) {
                auto found = store->find(Context(), key_of(0x41, static_cast<std::uint8_t>(n * 37), n), 1);
                ASSERT_TRUE(found.ok()) << found.error().display();
                if (found.value() == std::optional<Hash>(value_of(n))) ++kept;
            }
            EXPECT_EQ(kept, c.records) << "records kept of those the flush wrote";
        }
    }
}

// A durable flush whose sync of the store's own folders failed leaves that sync to the next
// durable flush, though nothing was written since: until it succeeds, a group folder a write
// made may not be named on disk. The failure names the folder.
TEST(MutableStoreFlush, AFailedSyncOfTheStoreFoldersIsMadeByTheNextDurableFlush) {
    TempDir dir;
    auto store = open_store(dir.path());
    ASSERT_TRUE(store->store(Context(), key_of(3, 0, 1), value_of(1), 1).ok());
    ASSERT_TRUE(store->flush(true).ok());
    ASSERT_TRUE(store->store(Context(), key_of(0x41, 0, 1), value_of(2), 1).ok());
    store_test::FaultyFileIo faults;
    {
        ScopedFileIo scoped(faults);
        faults.fail(store_test::FaultyFileIo::Op::Sync, "*/mutable/index", EIO);
        const auto failed = store->flush(true);
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(faults.injected(), 1);
        EXPECT_NE(failed.error().display().find((dir.path() / "mutable" / "index").string()), std::string::npos)
            << failed.error().display();
    }
    CountingSyncs counting((dir.path() / "mutable" / "index").lexically_normal());
    {
        ScopedFileIo scoped(counting);
        ASSERT_TRUE(store->flush(true).ok());
    }
    EXPECT_EQ(counting.syncs, 1);
    store.reset();
    store = open_store(dir.path());
    EXPECT_EQ(store->load(Context(), key_of(0x41, 0, 1), 1).value(), value_of(2));
}

// A folder has one store object per process: every opening while one lives shares it, so a
// record stored through one opening (not yet written) is seen by the others, and a bucket one
// of them writes is never missed by another that listed the folder before.
TEST(MutableStoreSharing, OpeningsOfOneFolderShareTheLiveStore) {
    TempDir dir;
    auto first = open_store(dir.path());
    ASSERT_NE(first, nullptr);
    // Other spellings of the folder, and other arguments, give the same object.
    for (const fs::path& spelled : {dir.path(), dir.path() / ".", dir.path() / "mutable" / ".."}) {
        auto again = LocalMutableStore::open(spelled, 1, 32, 10);
        ASSERT_TRUE(again.ok()) << again.error().display();
        EXPECT_EQ(again.value().get(), first.get()) << spelled;
    }
    auto second = open_store(dir.path());
    ASSERT_TRUE(first->store(Context(), key_of(0x50, 0x10, 1), value_of(1), 1).ok());
    EXPECT_EQ(second->load(Context(), key_of(0x50, 0x10, 1), 1).value(), value_of(1));
    // Written through the second: once both are gone, a new object reads it from disk.
    ASSERT_TRUE(second->store(Context(), key_of(0x51, 0x20, 2), value_of(2), 1).ok());
    ASSERT_TRUE(second->flush(true).ok());
    first.reset();
    second.reset();
    auto reopened = open_store(dir.path());
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(reopened->load(Context(), key_of(0x50, 0x10, 1), 1).value(), value_of(1));
    EXPECT_EQ(reopened->load(Context(), key_of(0x51, 0x20, 2), 1).value(), value_of(2));
    // Another folder has its own store.
    TempDir other;
    auto elsewhere = open_store(other.path());
    EXPECT_NE(elsewhere.get(), reopened.get());
    EXPECT_FALSE(elsewhere->load(Context(), key_of(0x50, 0x10, 1), 1).ok());
}

TEST(MutableStoreSharing, ConcurrentOpeningsAndClosingsNeverLoseARecord) {
    // Threads open the folder, store a record of their own, flush and drop the store, over and
    // over: openings race with the closing of the last holder. Every record is there at the end.
    TempDir dir;
    constexpr int kThreads = 6, kRounds = 20;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                auto store = LocalMutableStore::open(dir.path(), 0, 1, 1000);
                if (!store) {
                    ++failures;
                    continue;
                }
                const std::uint32_t n = static_cast<std::uint32_t>(t * kRounds + r);
                // Earlier records of this thread are all visible to the store it holds now.
                for (int seen = 0; seen < r; ++seen) {
                    const std::uint32_t m = static_cast<std::uint32_t>(t * kRounds + seen);
                    auto v = store.value()->load(Context(), key_of(static_cast<std::uint8_t>(m % 7), static_cast<std::uint8_t>(m), m), 1);
                    if (!v || v.value() != value_of(m)) ++failures;
                }
                if (!store.value()->store(Context(), key_of(static_cast<std::uint8_t>(n % 7), static_cast<std::uint8_t>(n), n), value_of(n), 1).ok()) ++failures;
                if (!store.value()->flush(false).ok()) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    auto store = open_store(dir.path());
    for (std::uint32_t n = 0; n < kThreads * kRounds; ++n) {
        auto v = store->load(Context(), key_of(static_cast<std::uint8_t>(n % 7), static_cast<std::uint8_t>(n), n), 1);
        ASSERT_TRUE(v.ok()) << n;
        EXPECT_EQ(v.value(), value_of(n));
    }
}

TEST(MutableStoreGrowth, InterruptedCommitIsCompletedOrIgnored) {
    // After "level.pending": the next open completes the renames.
    TempDir dir;
    fs::path root = dir.path() / "mutable";
    {
        auto store = open_store(dir.path());
        fill(*store, 7, 1200);
        ASSERT_TRUE(store->flush(true).ok());  // level 32 on disk
        fill(*store, 7, 1200);
    }
    fs::path group_dir = format_group_path(root, 7);
    // Build the state a crash leaves after writing the pending marker: the ".new" files
    // of a commit to 64 buckets, made by a second store's flush that we then undo by hand.
    {
        TempDir scratch;
        fs::copy(root, scratch.path() / "mutable", fs::copy_options::recursive);
        auto store = open_store(scratch.path());
        for (std::uint32_t n = 0; n < 33 * 1000 / 32 + 40; ++n) {
            ASSERT_TRUE(store->store(Context(), key_of(7, 0, 100000 + n), value_of(n), 1).ok());
        }
        ASSERT_TRUE(store->flush(false).ok());
        ASSERT_EQ(store->group(7).fan_out.load(), 64u);
        store.reset();
        fs::path scratch_group = format_group_path(scratch.path() / "mutable", 7);
        for (const auto& entry : fs::directory_iterator(scratch_group)) {
            std::string name = entry.path().filename().string();
            if (name.rfind("index_", 0) == 0) fs::copy_file(entry.path(), group_dir / (name + ".new"),
                                                            fs::copy_options::overwrite_existing);
        }
    }
    // Before the pending marker: the ".new" files are ignored.
    {
        auto store = open_store(dir.path());
        EXPECT_EQ(store->group(7).fan_out.load(), 32u);
        EXPECT_FALSE(store->load(Context(), key_of(7, 0, 100000), 1).ok());
        EXPECT_TRUE(store->load(Context(), key_of(7, static_cast<std::uint8_t>(5 * 37), 5), 1).ok());
    }
    ASSERT_TRUE(write_level_pending(group_dir, 64, false).ok());
    auto store = open_store(dir.path());
    EXPECT_EQ(store->group(7).fan_out.load(), 64u);
    EXPECT_TRUE(store->load(Context(), key_of(7, 0, 100000), 1).ok());
    EXPECT_TRUE(store->load(Context(), key_of(7, static_cast<std::uint8_t>(5 * 37), 5), 1).ok());
    EXPECT_FALSE(fs::exists(group_dir / "level.pending"));
}

TEST(MutableStoreFlush, InMemoryStoreWritesNothing) {
    auto store = open_store(std::nullopt);
    fill(*store, 1, 10);
    EXPECT_TRUE(store->flush(true).ok());
    EXPECT_EQ(store->load(Context(), key_of(1, 0, 0), 1).value(), value_of(0));
}

TEST(MutableStoreFlush, DelayedWriteWritesABucketByItself) {
    TempDir dir;
    auto store = LocalMutableStore::open(dir.path(), 1, 1, 1000).value();
    ASSERT_TRUE(store->store(Context(), key_of(3, 0, 1), value_of(1), 1).ok());
    ASSERT_TRUE(store->flush(false).ok());  // commits the group's first level
    ASSERT_TRUE(store->store(Context(), key_of(3, 0, 2), value_of(2), 1).ok());
    fs::path bucket = format_bucket_path(dir.path() / "mutable", 3, 0);
    auto before = fs::file_size(bucket);
    for (int i = 0; i < 40 && fs::file_size(bucket) == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(fs::file_size(bucket), before + 84);
}

TEST(MutableStoreFlush, FlushAfterTheStoreFolderWasRemovedFailsAndCreatesNothing) {
    TempDir dir;
    const fs::path root = dir.path() / "repository";
    fs::create_directories(root);
    auto store = open_store(root);
    ASSERT_TRUE(store->store(Context(), key_of(5, 0, 1), value_of(1), 1).ok());
    ASSERT_TRUE(store->flush(true).ok());
    ASSERT_TRUE(store->store(Context(), key_of(6, 0, 2), value_of(2), 1).ok());
    fs::remove_all(root);
    EXPECT_FALSE(store->flush(true).ok());
    EXPECT_FALSE(fs::exists(root)) << "a flush brought the removed store back";
}

// Fails every write of a file whose name holds a marker, like a full disk would.
class FailingWrites : public FileIo {
public:
    explicit FailingWrites(std::string marker) : marker_(std::move(marker)) {}
    int open(const char* path, int flags, mode_t mode) override {
        int fd = FileIo::open(path, flags, mode);
        if (fd >= 0 && (flags & O_WRONLY) && std::string(path).find(marker_) != std::string::npos) {
            std::lock_guard<std::mutex> guard(mutex_);
            failing_.push_back(fd);
        }
        return fd;
    }
    ssize_t write(int fd, const void* data, std::size_t length) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (std::find(failing_.begin(), failing_.end(), fd) != failing_.end()) return -ENOSPC;
        }
        return FileIo::write(fd, data, length);
    }
    int close(int fd) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            failing_.erase(std::remove(failing_.begin(), failing_.end(), fd), failing_.end());
        }
        return FileIo::close(fd);
    }

private:
    std::string marker_;
    std::mutex mutex_;
    std::vector<int> failing_;
};

TEST(MutableStoreFlush, FailedWriteKeepsTheOldFileAndStaysDirty) {
    TempDir dir;
    auto store = open_store(dir.path());
    ASSERT_TRUE(store->store(Context(), key_of(8, 0, 1), value_of(1), 1).ok());
    ASSERT_TRUE(store->flush(true).ok());
    ASSERT_TRUE(store->store(Context(), key_of(8, 0, 2), value_of(2), 1).ok());
    {
        FailingWrites failing("/08/index_00");
        ScopedFileIo scoped(failing);
        auto flushed = store->flush(true);
        ASSERT_FALSE(flushed.ok());
        EXPECT_NE(flushed.error().display().find("No space left on device"), std::string::npos)
            << flushed.error().display();
    }
    EXPECT_TRUE(store->group(8).any_dirty());
    {
        // The old file is intact: a second store would read the first record.
        auto contents = deserialize_mutable_files(format_bucket_path(dir.path() / "mutable", 8, 0));
        ASSERT_TRUE(contents.ok());
        EXPECT_EQ(contents.value().entries.size(), 1u);
    }
    ASSERT_TRUE(store->flush(true).ok());
    store.reset();
    store = open_store(dir.path());
    EXPECT_TRUE(store->load(Context(), key_of(8, 0, 2), 1).ok());
}

// A durable flush makes durable whatever was written without a sync since the last one, even
// when nothing changed since: records a flush(false), a group's growth or a delayed write put on
// disk are synced (here: the syncs fail, so the flush must fail), and only then is nothing left.
TEST(MutableStoreFlush, DurableFlushSyncsWhatEarlierWritesLeftUnsynced) {
    struct Case {
        const char* name;
        std::uint64_t flush_delay;
        std::function<void(LocalMutableStore&, const fs::path&)> write_unsynced;
    };
    const Case cases[] = {
        {"flush(false)", 0,
         [](LocalMutableStore& store, const fs::path&) {
             ASSERT_TRUE(store.store(Context(), key_of(3, 0, 2), value_of(2), 1).ok());
             ASSERT_TRUE(store.flush(false).ok());
         }},
        {"growth committed by flush(false)", 0,
         [](LocalMutableStore& store, const fs::path&) {
             fill(store, 3, 1001);
             ASSERT_TRUE(store.flush(false).ok());
             ASSERT_EQ(store.group(3).fan_out.load(), 32u);
         }},
        {"delayed write", 1,
         [](LocalMutableStore& store, const fs::path& dir) {
             fs::path bucket = format_bucket_path(dir / "mutable", 3, 0);
             const auto before = fs::file_size(bucket);
             ASSERT_TRUE(store.store(Context(), key_of(3, 0, 2), value_of(2), 1).ok());
             for (int i = 0; i < 50 && fs::file_size(bucket) == before; ++i) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
             }
             ASSERT_GT(fs::file_size(bucket), before) << "the delayed write never came";
             ASSERT_FALSE(store.group(3).any_dirty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto store = LocalMutableStore::open(dir.path(), c.flush_delay, 1, 1000).value();
        ASSERT_TRUE(store->store(Context(), key_of(3, 0, 1), value_of(1), 1).ok());
        ASSERT_TRUE(store->flush(true).ok());
        c.write_unsynced(*store, dir.path());
        store_test::FaultyFileIo faults;
        {
            ScopedFileIo scoped(faults);
            faults.fail(store_test::FaultyFileIo::Op::Sync, "/mutable/", EIO, store_test::FaultyFileIo::always);
            EXPECT_FALSE(store->flush(true).ok()) << "the durable flush synced nothing";
            faults.clear();
            ASSERT_TRUE(store->flush(true).ok());
            faults.fail(store_test::FaultyFileIo::Op::Sync, "/mutable/", EIO, store_test::FaultyFileIo::always);
            EXPECT_TRUE(store->flush(true).ok()) << "a durable flush after a durable flush has nothing to sync";
            faults.clear();
        }
        store.reset();
        store = open_store(dir.path());
        EXPECT_EQ(store->load(Context(), key_of(3, 0, 1), 1).value(), value_of(1));
    }
}

TEST(MutableStoreList, UnreadableBucketEndsTheListingWithAnError) {
    TempDir dir;
    {
        auto store = open_store(dir.path());
        fill(*store, 0x20, 5);
        fill(*store, 0x21, 5);
        ASSERT_TRUE(store->flush(true).ok());
    }
    write_bytes(format_bucket_path(dir.path() / "mutable", 0x20, 0), header(3, 9, 100));
    auto store = open_store(dir.path());
    auto listed = store->list(Context(), 1);
    auto all = collect(listed);
    ASSERT_FALSE(all.ok());
    EXPECT_NE(all.error().display().find("Failed to deserialize mutable store bucket"), std::string::npos);
}

// Lists every file under a folder with its bytes, to see that nothing on disk changed.
std::map<std::string, std::vector<std::uint8_t>> files_under(const fs::path& root) {
    std::map<std::string, std::vector<std::uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().filename() != "lock") {
            files[fs::relative(entry.path(), root).string()] = read_bytes(entry.path());
        }
    }
    return files;
}

// The same without the level record, whose bytes name the stamps of the folders it was made in.
std::map<std::string, std::vector<std::uint8_t>> files_but_the_record(const fs::path& root) {
    auto files = files_under(root);
    files.erase("cache/levels");
    return files;
}

std::shared_ptr<LocalMutableStore> open_lazy(const fs::path& dir) {
    auto store = LocalMutableStore::open(dir, 0, 1, 1000, true);
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().display());
    return store.ok() ? std::move(store).value() : nullptr;
}

void write_bad_marker(const fs::path& root, std::uint8_t g) {
    std::vector<std::uint8_t> marker(16, 0);
    std::uint32_t words[4] = {0x12345678u, level_version, 32, 0};
    std::memcpy(marker.data(), words, 16);
    write_bytes(format_group_path(root, g) / "level", marker);
}

// A store opened for reading only looks at the groups it reads: a group whose marker is
// malformed fails its own lookups and listing, and every write, with the message an opening
// gives, while the other groups read as before and a flush changes nothing on disk. An opening
// that may write, sharing the store, fails as its own opening would.
TEST(MutableStoreLazySetUp, AMalformedMarkerFailsOnlyWhereItsGroupIsUsed) {
    TempDir dir;
    const fs::path root = dir.path() / "mutable";
    {
        auto store = open_store(dir.path());
        fill(*store, 0x30, 40);
        ASSERT_TRUE(store->store(Context(), key_of(0x31, 0x10, 1), value_of(1), 2).ok());
        ASSERT_TRUE(store->flush(true).ok());
    }
    write_bad_marker(root, 0x31);
    // The level record the writer left speaks for the marker it wrote, renamed into place; the
    // damage here is made in place, to a marker no record speaks for.
    fs::remove(root / "cache" / "levels");
    const auto before = files_under(root);
    ASSERT_FALSE(LocalMutableStore::open(dir.path(), 0, 1, 1000).ok());

    auto store = open_lazy(dir.path());
    ASSERT_NE(store, nullptr);
    for (std::uint32_t n = 0; n < 40; ++n) {
        auto v = store->load(Context(), key_of(0x30, static_cast<std::uint8_t>(n * 37), n), 1);
        ASSERT_TRUE(v.ok()) << n << " " << v.error().display();
        EXPECT_EQ(v.value(), value_of(n));
    }
    EXPECT_EQ(store->load(Context(), key_of(0x32, 0x10, 1), 1).error().kind(), StoreError::Kind::AddressNotFound);

    const std::string fault = "level header file has invalid magic";
    auto in_broken = store->load(Context(), key_of(0x31, 0x10, 1), 2);
    ASSERT_FALSE(in_broken.ok());
    EXPECT_NE(in_broken.error().display().find(fault), std::string::npos) << in_broken.error().display();
    // A group that cannot be read is no miss: find fails there as load does.
    auto found_in_broken = store->find(Context(), key_of(0x31, 0x10, 1), 2);
    ASSERT_FALSE(found_in_broken.ok());
    EXPECT_NE(found_in_broken.error().display().find(fault), std::string::npos);
    EXPECT_EQ(store->find(Context(), key_of(0x32, 0x10, 1), 1).value(), std::nullopt);
    auto listed = store->list(Context(), 2);
    auto all = collect(listed);
    ASSERT_FALSE(all.ok());
    EXPECT_NE(all.error().display().find(fault), std::string::npos) << all.error().display();
    ASSERT_TRUE(store->flush(true).ok());
    EXPECT_EQ(files_under(root), before);

    auto stored = store->store(Context(), key_of(0x30, 0x10, 1000), value_of(1000), 1);
    ASSERT_FALSE(stored.ok());
    EXPECT_NE(stored.error().display().find(fault), std::string::npos) << stored.error().display();
    auto swapped = store->compare_and_swap(Context(), key_of(0x32, 0x10, 1), Hash(), value_of(5), 1);
    ASSERT_FALSE(swapped.ok());
    EXPECT_NE(swapped.error().display().find(fault), std::string::npos);
    auto writing = LocalMutableStore::open(dir.path(), 0, 1, 1000);
    ASSERT_FALSE(writing.ok());
    EXPECT_NE(writing.error().display().find("Failed to read level marker for group"), std::string::npos);
    ASSERT_TRUE(store->flush(true).ok());
    EXPECT_EQ(files_under(root), before);
}

// A reading store opens the files of the groups it reads and no others; a write through it
// first sets up every group (looking only at the groups that have a folder), so that the records of both kinds of group survive a reopen and
// the groups' markers are as a store set up at the opening would leave them.
TEST(MutableStoreLazySetUp, ReadsOpenOnlyTheirGroupsAndAWriteSetsUpTheRest) {
    TempDir dir;
    const fs::path root = dir.path() / "mutable";
    {
        auto store = open_store(dir.path());
        fill(*store, 0x40, 1200);  // grows to 32 buckets
        ASSERT_TRUE(store->flush(true).ok());
    }
    const auto eager_files = [&] {
        TempDir copy;
        fs::copy(root, copy.path() / "mutable", fs::copy_options::recursive);
        auto store = open_store(copy.path());
        EXPECT_TRUE(store->store(Context(), key_of(0x41, 0x20, 7), value_of(7), 1).ok());
        EXPECT_TRUE(store->flush(true).ok());
        return files_but_the_record(copy.path() / "mutable");
    }();
    {
        CountingOpens counting("/mutable/index/");
        ScopedFileIo scoped(counting);
        auto store = open_lazy(dir.path());
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(counting.opens.load(), 0);
        for (std::uint32_t n : {0u, 17u, 1199u}) {
            auto v = store->load(Context(), key_of(0x40, static_cast<std::uint8_t>(n * 37), n), 1);
            ASSERT_TRUE(v.ok()) << n;
            EXPECT_EQ(v.value(), value_of(n));
        }
        EXPECT_EQ(store->group(0x40).fan_out.load(), 32u);
        // The group's level files and the three bucket files read, nothing of another group.
        EXPECT_LE(counting.opens.load(), 5);
        const int opened_by_reads = counting.opens.load();
        ASSERT_TRUE(store->store(Context(), key_of(0x41, 0x20, 7), value_of(7), 1).ok());
        // Every group is set up, and those without a folder hold nothing to open.
        for (unsigned g = 0; g < 256; ++g) EXPECT_TRUE(store->group(static_cast<std::uint8_t>(g)).prepared.load()) << g;
        EXPECT_EQ(counting.opens.load(), opened_by_reads);
        ASSERT_TRUE(store->flush(true).ok());
    }
    EXPECT_EQ(files_but_the_record(root), eager_files);
    auto store = open_store(dir.path());
    EXPECT_EQ(store->load(Context(), key_of(0x41, 0x20, 7), 1).value(), value_of(7));
    EXPECT_EQ(store->load(Context(), key_of(0x40, static_cast<std::uint8_t>(5 * 37), 5), 1).value(), value_of(5));
}

// With the lazy set-up for writes, a write to a group whose marker was there at the opening sets
// up that group only, and only that group's files change. So does a write to a group that has
// no folder, in a new store's tree or in an index that did not exist yet: the other groups are
// left without folders, and the next opening reads them as empty at the initial count.
TEST(MutableStoreLazySetUp, AWriteToAMarkedGroupSetsUpThatGroupOnly) {
    enum class Tree { every_group_marked, new_store_tree, new_index };
    for (Tree tree : {Tree::every_group_marked, Tree::new_store_tree, Tree::new_index}) {
        SCOPED_TRACE(tree == Tree::every_group_marked ? "every group marked"
                     : tree == Tree::new_store_tree   ? "new store tree"
                                                      : "new index");
        TempDir dir;
        const fs::path root = dir.path() / "mutable";
        if (tree != Tree::new_index) {
            ASSERT_FALSE(write_empty_store_tree(dir.path()));
        }
        if (tree == Tree::every_group_marked) drav_storage_test::mark_every_group(root, 1);
        const auto before = tree == Tree::new_index ? std::map<std::string, std::vector<std::uint8_t>>{} : files_under(root);
        {
            CountingOpens counting("/mutable/index/");
            ScopedFileIo scoped(counting);
            auto opened = LocalMutableStore::open(dir.path(), 0, 1, 1000, true, true);
            ASSERT_TRUE(opened.ok()) << opened.error().display();
            auto store = std::move(opened).value();
            ASSERT_TRUE(store->store(Context(), key_of(0x41, 0x20, 7), value_of(7), 1).ok());
            ASSERT_TRUE(store->flush(true).ok());
            // The group's two level files, its bucket file read and written.
            EXPECT_LE(counting.opens.load(), 6);
        }
        auto outside_written = [](std::map<std::string, std::vector<std::uint8_t>> files) {
            std::erase_if(files, [](const auto& file) {
                return file.first.rfind("index/41/", 0) == 0 || file.first == "version" || file.first == "lock" ||
                       file.first == "cache/levels";
            });
            return files;
        };
        EXPECT_EQ(outside_written(files_under(root)), outside_written(before));
        auto marker = read_level_marker(format_group_path(root, 0x41));
        ASSERT_TRUE(marker);
        EXPECT_EQ(marker.value(), std::optional<std::uint32_t>(1));
        auto store = open_store(dir.path());
        EXPECT_EQ(store->load(Context(), key_of(0x41, 0x20, 7), 1).value(), value_of(7));
        EXPECT_EQ(store->group(0x41).version, 3u);
        EXPECT_EQ(store->group(0x42).fan_out.load(), 1u);
    }
}

// Tells the opens of a store's group files by their names in the index folder from those by
// their whole paths, and counts the bucket reads.
class GroupFileOpens : public CountingReads {
public:
    int open(const char* path, int flags, mode_t mode) override {
        if (std::string(path).find("/mutable/index/") != std::string::npos) by_path.fetch_add(1);
        return FileIo::open(path, flags, mode);
    }
    int open_in(const Folder& folder, const char* name, int flags, mode_t mode) override {
        if (folder.fd() < 0) return FileIo::open_in(folder, name, flags, mode);
        by_name.fetch_add(1);
        const int fd = ::openat(folder.fd(), name, flags | O_CLOEXEC, mode);
        return fd < 0 ? -errno : fd;
    }
    std::atomic<int> by_path{0};
    std::atomic<int> by_name{0};
};

// A group this layout wrote (a marker, no pending level change) is set up from its two marker
// files and read from its bucket file, each opened once by its name in the index folder: a
// status reads the records of every group, and a look at each group's folder or an open of
// each file by its whole path cost it as much again.
TEST(MutableStoreLazySetUp, AMarkedGroupIsReadFromItsFilesByTheirNamesAlone) {
    TempDir dir;
    const std::vector<std::uint8_t> groups = {0x00, 0x11, 0x52, 0x7f, 0xa0, 0xff};
    {
        auto store = open_store(dir.path());
        for (std::uint8_t g : groups) fill(*store, g, 20);
        ASSERT_TRUE(store->flush(true).ok());
    }
    // Without the level record the writer left (one stopped before its closing leaves none).
    fs::remove(dir.path() / "mutable" / "cache" / "levels");
    GroupFileOpens counting;
    ScopedFileIo scoped(counting);
    auto store = open_lazy(dir.path());
    ASSERT_NE(store, nullptr);
    for (std::uint8_t g : groups) {
        for (std::uint32_t n = 0; n < 20; ++n) {
            auto v = store->load(Context(), key_of(g, static_cast<std::uint8_t>(n * 37), n), 1);
            ASSERT_TRUE(v.ok()) << int(g) << " " << n;
            EXPECT_EQ(v.value(), value_of(n));
        }
        EXPECT_EQ(store->group(g).fan_out.load(), 1u);
    }
    EXPECT_EQ(counting.by_path.load(), 0);
    EXPECT_EQ(counting.by_name.load(), 3 * static_cast<int>(groups.size()));
    EXPECT_EQ(counting.reads.load(), static_cast<int>(groups.size()));
    EXPECT_EQ(counting.seeks.load(), 0);
}

// A level change a crash left half done is completed when its group is first used, as an
// opening would have, and a store that has only read still has nothing to flush.
TEST(MutableStoreLazySetUp, APendingLevelChangeIsCompletedAtTheGroupsFirstUse) {
    TempDir dir;
    const fs::path root = dir.path() / "mutable";
    {
        auto store = open_store(dir.path());
        fill(*store, 9, 40);
        ASSERT_TRUE(store->flush(true).ok());
    }
    // Every record moves to ".new" files of 32 buckets; the pending marker names them.
    const fs::path group_dir = format_group_path(root, 9);
    {
        TempDir scratch;
        auto store = LocalMutableStore::open(scratch.path(), 0, 32, 1000).value();
        fill(*store, 9, 40);
        ASSERT_TRUE(store->flush(true).ok());
        store.reset();
        for (const auto& entry : fs::directory_iterator(format_group_path(scratch.path() / "mutable", 9))) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("index_", 0) == 0) fs::copy_file(entry.path(), group_dir / (name + ".new"));
        }
    }
    ASSERT_TRUE(write_level_pending(group_dir, 32, false).ok());
    auto store = open_lazy(dir.path());
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(fs::exists(group_dir / "level.pending"));
    auto v = store->load(Context(), key_of(9, static_cast<std::uint8_t>(5 * 37), 5), 1);
    ASSERT_TRUE(v.ok()) << v.error().display();
    EXPECT_EQ(v.value(), value_of(5));
    EXPECT_EQ(store->group(9).fan_out.load(), 32u);
    EXPECT_FALSE(fs::exists(group_dir / "level.pending"));
    for (std::uint32_t n = 0; n < 40; ++n) {
        auto read = store->load(Context(), key_of(9, static_cast<std::uint8_t>(n * 37), n), 1);
        ASSERT_TRUE(read.ok()) << n;
        EXPECT_EQ(read.value(), value_of(n));
    }
    const auto settled = files_under(root);
    ASSERT_TRUE(store->flush(true).ok());
    EXPECT_EQ(files_under(root), settled);
}

// Runs `write` in a child process (another user of the folder, which writes while this process
// has no store of it open) and waits for it.
void in_another_process(const std::function<bool()>& write) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(write() ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Fills group `g` in one process and, once its folder has settled, writes to the next group in
// another: that writer records the levels, `g`'s among them, as the record a later opening reads.
void write_a_level_record(const fs::path& folder, std::uint8_t g) {
    in_another_process([&] {
        auto store = open_store(folder);
        fill(*store, g, 20);
        return store->flush(true).ok();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    in_another_process([&] {
        auto store = open_store(folder);
        return store->store(Context(), key_of(g + 1, 0, 0), value_of(0), 1).ok() && store->flush(true).ok();
    });
}

// Each opening of a folder in a process reads what an earlier store of it closed with only
// where the group's folder shows no change since: what another process wrote meanwhile is read,
// and what nothing changed is not read again.
TEST(MutableStoreReopen, AStoreOpenedAgainReadsWhatChangedSinceTheLastOneClosed) {
    enum class Change { none, record_in_a_group_read_before, record_in_a_group_without_folder };
    struct Case {
        const char* name;
        Change change;
    };
    const Case cases[] = {
        {"nothing changed", Change::none},
        {"a record rewritten in a group read before", Change::record_in_a_group_read_before},
        {"a record in a group that had no folder", Change::record_in_a_group_without_folder},
    };
    const Hash written = key_of(0x50, 0x10, 1), elsewhere = key_of(0x51, 0x20, 2);
    // Groups of one bucket, and of 32 whose records sit in one of them.
    for (std::uint64_t fan_out : {1u, 32u}) {
        for (bool lazy : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (lazy ? ", lazy set-up" : "") + ", " + std::to_string(fan_out) +
                             " buckets a group");
                TempDir dir;
                auto open_again = [&] {
                    return LocalMutableStore::open(dir.path(), 0, fan_out, 1000, lazy, lazy).value();
                };
                {
                    auto store = LocalMutableStore::open(dir.path(), 0, fan_out, 1000).value();
                    ASSERT_TRUE(store->store(Context(), written, value_of(1), 1).ok());
                    ASSERT_TRUE(store->flush(true).ok());
                }
                // The folders settle; the next store reads both groups and closes.
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
                {
                    auto store = open_again();
                    EXPECT_EQ(store->load(Context(), written, 1).value(), value_of(1));
                    EXPECT_FALSE(store->load(Context(), elsewhere, 1).ok());
                }
                in_another_process([&] {
                    auto store = LocalMutableStore::open(dir.path(), 0, fan_out, 1000);
                    if (!store.ok()) return false;
                    if (c.change == Change::record_in_a_group_read_before &&
                        !store.value()->store(Context(), written, value_of(7), 1).ok())
                        return false;
                    if (c.change == Change::record_in_a_group_without_folder &&
                        !store.value()->store(Context(), elsewhere, value_of(8), 1).ok())
                        return false;
                    return store.value()->flush(true).ok();
                });
                CountingOpens counting("/mutable/index/");
                ScopedFileIo scoped(counting);
                auto store = open_again();
                const bool rewritten = c.change == Change::record_in_a_group_read_before;
                EXPECT_EQ(store->load(Context(), written, 1).value(), value_of(rewritten ? 7 : 1));
                auto other = store->load(Context(), elsewhere, 1);
                if (c.change == Change::record_in_a_group_without_folder) {
                    ASSERT_TRUE(other.ok()) << other.error().display();
                    EXPECT_EQ(other.value(), value_of(8));
                } else {
                    EXPECT_FALSE(other.ok());
                }
                if (c.change == Change::none) {
                    EXPECT_EQ(counting.opens.load(), 0);
                }
            }
        }
    }
}

// A store that wrote records at its closing the level of each settled group folder it read and
// did not write, and a later opening in another process sets those groups up from the record
// while their folders are as recorded. What the record missed (a writer that keeps no record) shows in the group's folder,
// whose files are then read; a damaged record is passed over.
TEST(MutableStoreReopen, TheLevelRecordStandsOnlyForGroupFoldersUnchangedSinceItWasWritten) {
    enum class Missed { nothing, growth, pending_change, damaged_record };
    struct Case {
        const char* name;
        Missed missed;
        std::uint64_t fan_out;  // of group 5 at the last opening
    };
    const Case cases[] = {
        {"nothing missed", Missed::nothing, 1},
        {"the group grew to 32 buckets", Missed::growth, 32},
        {"a level change a crash left half done", Missed::pending_change, 32},
        {"the record damaged to say 32 buckets", Missed::damaged_record, 1},
    };
    const std::uint8_t g = 5;
    const std::uint32_t grown = 1001;  // records in bucket 0 that make the group grow
    for (bool lazy : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (lazy ? ", lazy set-up" : ""));
            TempDir dir;
            const fs::path root = dir.path() / "mutable";
            const fs::path record = root / "cache" / "levels";
            // Each store until the last is another process's, so that no store of this one
            // takes over what it read.
            write_a_level_record(dir.path(), g);
            const std::vector<std::uint8_t> recorded = read_bytes(record);
            ASSERT_FALSE(recorded.empty());
            if (c.missed == Missed::growth) {
                in_another_process([&] {
                    auto store = open_store(dir.path());
                    for (std::uint32_t n = 0; n < grown; ++n) {
                        if (!store->store(Context(), key_of(g, 0, 1000 + n), value_of(n), 1).ok()) return false;
                    }
                    return store->flush(true).ok() && store->group(g).fan_out.load() == 32;
                });
                write_bytes(record, recorded);
            } else if (c.missed == Missed::pending_change) {
                const fs::path group_dir = format_group_path(root, g);
                TempDir scratch;
                {
                    auto store = LocalMutableStore::open(scratch.path(), 0, 32, 1000).value();
                    fill(*store, g, 20);
                    ASSERT_TRUE(store->flush(true).ok());
                }
                for (const auto& entry : fs::directory_iterator(format_group_path(scratch.path() / "mutable", g))) {
                    const std::string name = entry.path().filename().string();
                    if (name.rfind("index_", 0) == 0) fs::copy_file(entry.path(), group_dir / (name + ".new"));
                }
                ASSERT_TRUE(write_level_pending(group_dir, 32, false).ok());
            } else if (c.missed == Missed::damaged_record) {
                // The one entry's marker, after the 12-byte header and the entry's group word.
                std::vector<std::uint8_t> damaged = recorded;
                ASSERT_GE(damaged.size(), 20u);
                const std::uint32_t buckets = 32;
                std::memcpy(damaged.data() + 16, &buckets, 4);
                write_bytes(record, damaged);
            }
            CountingOpens counting("/index/05/level");
            ScopedFileIo scoped(counting);
            auto store = LocalMutableStore::open(dir.path(), 0, 1, 1000, lazy, lazy).value();
            // Each record as written; the first one missing ends the case.
            const auto reads = [&](const Hash& key, std::uint32_t n) {
                auto v = store->load(Context(), key, 1);
                EXPECT_TRUE(v.ok() && v.value() == value_of(n)) << "record " << n;
                return v.ok();
            };
            for (std::uint32_t n = 0; n < 20; ++n) {
                if (!reads(key_of(g, static_cast<std::uint8_t>(n * 37), n), n)) break;
            }
            for (std::uint32_t n = 0; c.missed == Missed::growth && n < grown; ++n) {
                if (!reads(key_of(g, 0, 1000 + n), n)) break;
            }
            EXPECT_EQ(store->group(g).fan_out.load(), c.fan_out);
            // Set up from the record, the group opened none of its level files.
            EXPECT_EQ(counting.opens.load() == 0, c.missed == Missed::nothing);
        }
    }
}

// A reading store that had to set groups up from their level files (the record missing,
// damaged, or naming the folders of the repository it was copied from) records what it found
// at its closing, and the next reading opening sets those groups up from that record; one that
// found what the record says leaves the record as it was.
TEST(MutableStoreReopen, AReadingStoreRecordsTheLevelsItHadToReadFromTheGroupFiles) {
    enum class Record { as_written, missing, damaged, of_the_copied_folder };
    struct Case {
        const char* name;
        Record record;
    };
    const Case cases[] = {
        {"the record as its writer left it", Record::as_written},
        {"no record", Record::missing},
        {"a damaged record", Record::damaged},
        {"the store's folder copied, record and all", Record::of_the_copied_folder},
    };
    const std::uint8_t g = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TempDir copy;
        write_a_level_record(dir.path(), g);
        fs::path repo = dir.path();
        const fs::path written_record = repo / "mutable" / "cache" / "levels";
        ASSERT_FALSE(read_bytes(written_record).empty());
        if (c.record == Record::missing) fs::remove(written_record);
        if (c.record == Record::damaged) {
            std::vector<std::uint8_t> damaged = read_bytes(written_record);
            damaged.back() ^= 0x5a;
            write_bytes(written_record, damaged);
        }
        if (c.record == Record::of_the_copied_folder) {
            fs::copy(dir.path() / "mutable", copy.path() / "mutable", fs::copy_options::recursive);
            repo = copy.path();
        }
        const fs::path record = repo / "mutable" / "cache" / "levels";
        struct stat before {};
        const bool had_record = ::stat(record.c_str(), &before) == 0;
        // Each opening is another process's, so that none takes over what an earlier one read.
        int opens[2] = {0, 0};
        for (int& level_opens : opens) {
            const int out = ::open((copy.path() / "opens").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(out, 0);
            in_another_process([&] {
                CountingOpens counting("/index/05/level");
                ScopedFileIo scoped(counting);
                {
                    auto store = LocalMutableStore::open(repo, 0, 1, 1000, true, true).value();
                    for (std::uint32_t n = 0; n < 20; ++n) {
                        auto v = store->load(Context(), key_of(g, static_cast<std::uint8_t>(n * 37), n), 1);
                        if (!v.ok() || v.value() != value_of(n)) return false;
                    }
                }
                const int seen = counting.opens.load();
                return ::write(out, &seen, sizeof seen) == sizeof seen;
            });
            ::close(out);
            const std::vector<std::uint8_t> seen = read_bytes(copy.path() / "opens");
            ASSERT_EQ(seen.size(), sizeof(int));
            std::memcpy(&level_opens, seen.data(), sizeof(int));
        }
        EXPECT_EQ(opens[0] == 0, c.record == Record::as_written) << "level file opens at the first reading";
        EXPECT_EQ(opens[1], 0) << "level file opens at the second reading";
        struct stat after {};
        const bool has_record = ::stat(record.c_str(), &after) == 0;
        EXPECT_TRUE(has_record);
        // A record renamed into place is another file.
        EXPECT_EQ(had_record && has_record && after.st_ino == before.st_ino, c.record == Record::as_written);
    }
}

// Records the order in which a store removes the level record, syncs the record's folder and
// renames a file into a group folder, with the wall clock at each (a sync of the record's
// folder fails when `fail_sync` says so).
class RecordOrder : public FileIo {
public:
    explicit RecordOrder(bool fail_sync) : fail_sync_(fail_sync) {}
    int open(const char* path, int flags, mode_t mode) override {
        const int fd = FileIo::open(path, flags, mode);
        std::lock_guard<std::mutex> held(mu_);
        if (fd >= 0 && fs::path(path).filename() == "cache") cache_fds_.insert(fd);
        return fd;
    }
    int close(int fd) override {
        {
            std::lock_guard<std::mutex> held(mu_);
            cache_fds_.erase(fd);
        }
        return FileIo::close(fd);
    }
    int unlink(const char* path) override {
        if (fs::path(path).filename() == "levels") note("removed");
        return FileIo::unlink(path);
    }
    int fsync(int fd) override {
        bool cache = false;
        {
            std::lock_guard<std::mutex> held(mu_);
            cache = cache_fds_.count(fd) != 0;
        }
        if (!cache) return FileIo::fsync(fd);
        note(fail_sync_ ? "sync failed" : "synced");
        return fail_sync_ ? -EIO : FileIo::fsync(fd);
    }
    int rename(const char* from, const char* to) override {
        if (std::string(to).find("/index/") != std::string::npos) note("group file");
        return FileIo::rename(from, to);
    }
    std::vector<std::pair<std::string, std::int64_t>> steps() {
        std::lock_guard<std::mutex> held(mu_);
        return steps_;
    }

private:
    void note(const char* what) {
        struct timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::lock_guard<std::mutex> held(mu_);
        steps_.emplace_back(what, now.tv_sec * 1'000'000'000ll + now.tv_nsec);
    }
    bool fail_sync_;
    std::mutex mu_;
    std::set<int> cache_fds_;
    std::vector<std::pair<std::string, std::int64_t>> steps_;
};

// A writer records the levels of the groups it wrote itself, so that the reading calls after
// it (a status after a commit) set those groups up from the record without their level files.
// Those folders changed just before: the next writer, should it come within a tick of the
// clock, makes the record's removal durable before its first write into a group folder (a
// record brought back by a crash would otherwise stand for a folder changed with the same
// times), and where that sync fails it waits until the recorded times lie a tick behind.
TEST(MutableStoreReopen, AWriterRecordsTheGroupsItWroteAndTheNextOneDropsThatRecordDurably) {
    struct Case {
        const char* name;
        bool fail_sync;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"the sync of the record's folder succeeds", false, {"removed", "synced", "group file"}},
        {"the sync of the record's folder fails", true, {"removed", "sync failed", "group file"}},
    };
    const std::uint8_t g = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        in_another_process([&] {
            auto store = open_store(dir.path());
            fill(*store, g, 20);
            return store->flush(false).ok();
        });
        struct stat written {};
        ASSERT_EQ(::stat(format_group_path(dir.path() / "mutable", g).c_str(), &written), 0);
        const std::int64_t recorded_ns =
            std::max(written.st_mtim.tv_sec * 1'000'000'000ll + written.st_mtim.tv_nsec,
                     written.st_ctim.tv_sec * 1'000'000'000ll + written.st_ctim.tv_nsec);
        {
            CountingOpens counting("/index/05/level");
            ScopedFileIo scoped(counting);
            auto store = LocalMutableStore::open(dir.path(), 0, 1, 1000, true, true).value();
            for (std::uint32_t n = 0; n < 20; ++n) {
                auto v = store->load(Context(), key_of(g, static_cast<std::uint8_t>(n * 37), n), 1);
                EXPECT_TRUE(v.ok() && v.value() == value_of(n)) << "record " << n;
            }
            EXPECT_EQ(counting.opens.load(), 0) << "the reading opening read the written group's level files";
        }
        RecordOrder order(c.fail_sync);
        {
            ScopedFileIo scoped(order);
            auto store = open_store(dir.path());
            ASSERT_TRUE(store->store(Context(), key_of(g + 1, 0, 0), value_of(0), 1).ok());
            ASSERT_TRUE(store->flush(false).ok());
        }
        const auto steps = order.steps();
        std::vector<std::string> seen;
        for (const auto& step : steps) {
            if (seen.empty() || seen.back() != step.first) seen.push_back(step.first);
        }
        seen.resize(std::min(seen.size(), c.steps.size()));
        EXPECT_EQ(seen, c.steps);
        if (c.fail_sync) {
            const auto first_write = std::find_if(steps.begin(), steps.end(),
                                                  [](const auto& step) { return step.first == "group file"; });
            ASSERT_NE(first_write, steps.end());
            EXPECT_GT(first_write->second, recorded_ns + 200'000'000) << "written within a tick of the recorded times";
        }
        auto store = open_store(dir.path());
        EXPECT_EQ(store->load(Context(), key_of(g + 1, 0, 0), 1).value(), value_of(0));
        EXPECT_EQ(store->load(Context(), key_of(g, 0, 0), 1).value(), value_of(0));
    }
}

// A read-ahead runs on the runtime's helpers beside the lookups of the call that asked for it,
// and sets up every group with a folder. Ended at once, after the lookups, or once it has read
// every group, it waits for the groups its helpers have under way: the store then closes with its
// holder's last reference, and every record reads as written, by the lookups beside it and after
// a reopen.
TEST(MutableStoreReadAhead, EndsBeforeItsStoreAndLeavesEveryRecordAsWritten) {
    enum class Until { AtOnce, LookupsDone, EveryGroupRead };
    struct Case {
        const char* name;
        Until until;
    };
    (void)drav_base::runtime::runtime();  // the helpers are the shared runtime's
    constexpr std::uint32_t kRecords = 12;
    for (const Case& c : {Case{"ended at once", Until::AtOnce}, Case{"ended after the lookups", Until::LookupsDone},
                          Case{"ended once every group is read", Until::EveryGroupRead}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        {
            auto store = open_store(dir.path());
            for (unsigned g = 0; g < 256; g += 3) fill(*store, static_cast<std::uint8_t>(g), kRecords);
            ASSERT_TRUE(store->flush(true).ok());
        }
        // The next opening in this process would take over what the closed store read: a change
        // of the store's folder makes it read the groups from their files again.
        std::ofstream(dir.path() / "mutable" / "touched").put('x');
        fs::remove(dir.path() / "mutable" / "touched");
        auto all_set_up = [](LocalMutableStore& store) {
            for (unsigned g = 0; g < 256; g += 3) {
                if (!store.group(static_cast<std::uint8_t>(g)).prepared.load()) return false;
            }
            return true;
        };
        auto check_all = [&](LocalMutableStore& store) {
            for (unsigned g = 0; g < 256; g += 3) {
                for (std::uint32_t n = 0; n < kRecords; ++n) {
                    auto v = store.load(Context(), key_of(static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(n * 37), n), 1);
                    ASSERT_TRUE(v.ok()) << g << " " << n;
                    EXPECT_EQ(v.value(), value_of(n));
                }
            }
        };
        {
            auto store = open_lazy(dir.path());
            ASSERT_TRUE(store);
            std::weak_ptr<LocalMutableStore> watched = store;
            {
                MutableReadAhead ahead(*store);
                if (c.until == Until::LookupsDone) check_all(*store);
                if (c.until == Until::EveryGroupRead) {
                    // Bounded only so that a read-ahead that never runs fails instead of hanging.
                    for (int i = 0; i < 3000 && !all_set_up(*store); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    EXPECT_TRUE(all_set_up(*store));
                }
            }
            store.reset();
            EXPECT_TRUE(watched.expired());
        }
        auto store = open_store(dir.path());
        check_all(*store);
    }
}

}  // namespace
