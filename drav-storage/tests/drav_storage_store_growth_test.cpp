// Group growth: a group's bucket count follows its largest dirty bucket through 1, 32, 64, 128
// and 256, the new count is committed on disk in an order that a reopen can complete, and
// every entry stays findable throughout.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/immutable_store.h"
#include "store_test_support.h"

using namespace drav_storage;
using namespace drav_storage::local;
using store_test::address_with;
using store_test::context_of;
using store_test::TempDir;

namespace {

constexpr std::uint8_t kGroup = 0x5a;

std::shared_ptr<LocalImmutableStore> open_store(const std::filesystem::path& dir, std::uint64_t capacity) {
    ImmutableStoreOptions options;
    options.bucket_capacity = capacity;
    options.flush_delay_secs = 3600;
    auto store = LocalImmutableStore::open(dir, options);
    EXPECT_TRUE(store) << (store ? "" : store.error().display());
    return store ? store.value() : nullptr;
}

// Entries of one group spread evenly over the second hash byte.
Address entry_address(std::uint64_t i) { return address_with(kGroup, static_cast<std::uint8_t>(i * 37), i); }

SharedBytes payload_of(std::uint64_t i) { return SharedBytes(store_test::pattern_bytes(24 + i % 40, i)); }

void put_entries(LocalImmutableStore& store, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t i = from; i < to; ++i) {
        auto payload = payload_of(i);
        auto r = store.put(context_of(1), entry_address(i), Fragment{0, static_cast<std::uint32_t>(payload.size()), payload.size()},
                           payload, false);
        ASSERT_TRUE(r) << r.error().display();
    }
}

void expect_all_found(LocalImmutableStore& store, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        auto got = store.get(context_of(1), entry_address(i), StoreMatch::MatchFull);
        ASSERT_TRUE(got) << "entry " << i << ": " << got.error().display();
        ASSERT_EQ(got.value().second, payload_of(i)) << "entry " << i;
    }
}

TEST(StoreGrowth, GroupGrowsThroughEveryLevelAndKeepsEveryEntry) {
    TempDir dir;
    auto root = dir.path() / "immutable";
    auto group_dir = format_group_path(root, kGroup);
    // With a capacity of 4, a group of one bucket grows once it holds 5 entries: need = 2 → 32.
    // At 32 buckets the largest bucket decides: 33 to 64 needed → 64, and so on.
    struct Step {
        std::uint64_t entries;
        std::uint64_t expected_fan_out;
    } steps[] = {{4, 1}, {5, 32}, {160, 64}, {300, 128}, {700, 256}, {1200, 256}};
    std::uint64_t stored = 0;
    auto store = open_store(dir.path(), 4);
    for (const auto& step : steps) {
        put_entries(*store, stored, step.entries);
        stored = step.entries;
        ASSERT_TRUE(store->flush(true));
        EXPECT_EQ(store->group(kGroup).fan_out.load(), step.expected_fan_out) << "after " << stored << " entries";
        EXPECT_EQ(store->group(kGroup).disk.load().level, step.expected_fan_out);
        EXPECT_EQ(read_level_marker(group_dir).value(), step.expected_fan_out);
        EXPECT_FALSE(std::filesystem::exists(group_dir / "level.pending"));
        expect_all_found(*store, stored);

        // Reopening finds the same count and every entry in the files.
        store.reset();
        store = open_store(dir.path(), 4);
        EXPECT_EQ(store->group(kGroup).fan_out.load(), step.expected_fan_out);
        expect_all_found(*store, stored);
    }
    EXPECT_EQ(store->fragment_count(), 1200u);
}

TEST(StoreGrowth, ExactlyAtCapacityDoesNotGrow) {
    TempDir dir;
    auto store = open_store(dir.path(), 10);
    put_entries(*store, 0, 10);
    ASSERT_TRUE(store->flush(false));
    EXPECT_EQ(store->group(kGroup).fan_out.load(), 1u);
}

TEST(StoreGrowth, SplitFromOneBucketCommitsEveryNonEmptyBucket) {
    TempDir dir;
    auto root = dir.path() / "immutable";
    auto store = open_store(dir.path(), 1000);
    put_entries(*store, 0, 10);
    ASSERT_TRUE(store->flush(true));
    ASSERT_EQ(store->group(kGroup).disk.load().level, 1u);
    put_entries(*store, 10, 1001);
    ASSERT_TRUE(store->flush(true));
    ASSERT_EQ(store->group(kGroup).fan_out.load(), 32u);
    auto group_dir = format_group_path(root, kGroup);
    EXPECT_EQ(read_level_marker(group_dir).value(), 32u);
    for (int b = 0; b < 32; ++b) {
        auto path = format_bucket_path(root, kGroup, static_cast<std::uint8_t>(b));
        EXPECT_TRUE(std::filesystem::exists(path)) << b;
        auto with_new = path;
        with_new += ".new";
        EXPECT_FALSE(std::filesystem::exists(with_new));
    }
}

TEST(StoreGrowth, ReadersDuringAGrowthReRouteAndFindEverything) {
    TempDir dir;
    auto store = open_store(dir.path(), 4);
    put_entries(*store, 0, 400);
    std::atomic<bool> stop{false};
    std::atomic<int> misses{0};
    std::thread reader([&] {
        while (!stop) {
            for (std::uint64_t i = 0; i < 400; i += 7) {
                if (store->exist(context_of(1), entry_address(i), StoreMatch::MatchFull).value() != StoreMatch::MatchFull) ++misses;
            }
        }
    });
    ASSERT_TRUE(store->flush(false));
    stop = true;
    reader.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_EQ(store->group(kGroup).fan_out.load(), 128u);
}

TEST(StoreGrowth, AFirstFlushOfANewGroupWritesItsLevelFile) {
    TempDir dir;
    auto store = open_store(dir.path(), 1000);
    put_entries(*store, 0, 1);
    EXPECT_EQ(store->group(kGroup).disk.load().level, 0u);
    ASSERT_TRUE(store->flush(false));
    EXPECT_EQ(store->group(kGroup).disk.load().level, 1u);
    EXPECT_EQ(read_level_marker(format_group_path(dir.path() / "immutable", kGroup)).value(), 1u);
}

// A new store's groups that hold nothing keep one bucket across a reopen: a group written has
// its level file, and one never written has no folder (a group with a folder but no level file
// reopens at 256 buckets, and a few entries later spread over up to 256 bucket files).
TEST(StoreGrowth, GroupsWithoutEntriesKeepOneBucketAcrossAReopen) {
    TempDir dir;
    const std::filesystem::path root = dir.path() / "immutable";
    {
        auto store = open_store(dir.path(), 1000);
        put_entries(*store, 0, 1);
        ASSERT_TRUE(store->flush(true));
    }
    std::size_t marked = 0;
    for (int g = 0; g < 256; ++g) {
        const auto group_dir = format_group_path(root, static_cast<std::uint8_t>(g));
        if (!std::filesystem::exists(group_dir)) continue;
        ASSERT_EQ(read_level_marker(group_dir).value(), 1u) << "group " << g;
        ++marked;
    }
    ASSERT_GE(marked, 1u);
    auto store = open_store(dir.path(), 1000);
    const std::uint8_t other_group = kGroup + 1;
    ASSERT_EQ(store->group(other_group).fan_out.load(), 1u);
    for (std::uint64_t i = 0; i < 64; ++i) {
        auto payload = payload_of(i);
        ASSERT_TRUE(store->put(context_of(1), address_with(other_group, static_cast<std::uint8_t>(i * 4), i),
                               Fragment{0, static_cast<std::uint32_t>(payload.size()), payload.size()}, payload, false));
    }
    ASSERT_TRUE(store->flush(true));
    std::size_t bucket_files = 0;
    for (const auto& file : std::filesystem::directory_iterator(format_group_path(root, other_group))) {
        if (file.path().filename().string().rfind("index_", 0) == 0) ++bucket_files;
    }
    EXPECT_EQ(bucket_files, 1u);
    EXPECT_EQ(store->group(other_group).fan_out.load(), 1u);
}

// Notes every file that reached stable storage: synced in place, or renamed from a synced file.
class SyncedFiles : public FileIo {
public:
    int open(const char* path, int flags, mode_t mode) override {
        int fd = FileIo::open(path, flags, mode);
        std::lock_guard<std::mutex> guard(mutex_);
        if (fd >= 0) paths_[fd] = path;
        return fd;
    }
    int fsync(int fd) override {
        int r = FileIo::fsync(fd);
        std::lock_guard<std::mutex> guard(mutex_);
        if (r == 0) synced_.insert(paths_[fd]);
        return r;
    }
    int rename(const char* from, const char* to) override {
        int r = FileIo::rename(from, to);
        std::lock_guard<std::mutex> guard(mutex_);
        if (r == 0 && synced_.count(from)) synced_.insert(to);
        return r;
    }
    bool synced(const std::filesystem::path& path) {
        std::lock_guard<std::mutex> guard(mutex_);
        return synced_.count(path.string()) != 0;
    }

private:
    std::mutex mutex_;
    std::map<int, std::string> paths_;
    std::set<std::string> synced_;
};

TEST(StoreGrowth, ADurableFlushAfterAGrowthWrittenWithoutSyncSyncsEveryBucketFile) {
    TempDir dir;
    auto store = open_store(dir.path(), 4);
    // Only the upper half of the second hash byte: the buckets of the lower half stay empty.
    auto upper = [](std::uint64_t i) { return address_with(kGroup, static_cast<std::uint8_t>(128 + (i * 37) % 128), i); };
    auto put_upper = [&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t i = from; i < to; ++i) {
            auto payload = payload_of(i);
            ASSERT_TRUE(store->put(context_of(1), upper(i), Fragment{0, static_cast<std::uint32_t>(payload.size()), payload.size()},
                                   payload, false));
        }
    };
    put_upper(0, 8);
    ASSERT_TRUE(store->flush(true));
    ASSERT_EQ(store->group(kGroup).disk.load().level, 32u);
    // The growth is committed without a sync: the lower 32 buckets, empty now, are written as
    // bare headers over files that held entries of the old count.
    put_upper(8, 200);
    ASSERT_TRUE(store->flush(false));
    ASSERT_GT(store->group(kGroup).disk.load().level, 32u);

    SyncedFiles recorder;
    {
        ScopedFileIo scope(recorder);
        ASSERT_TRUE(store->flush(true));
    }
    auto group_dir = format_group_path(dir.path() / "immutable", kGroup);
    int bucket_files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(group_dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("index_", 0) != 0) continue;
        ++bucket_files;
        EXPECT_TRUE(recorder.synced(entry.path())) << name << " was never synced";
    }
    EXPECT_GT(bucket_files, 32);
    EXPECT_TRUE(recorder.synced(group_dir / "level"));
}

}  // namespace
