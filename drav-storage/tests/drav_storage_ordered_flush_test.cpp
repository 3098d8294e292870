// A repository's two stores flushed together: the mutable store's records name immutable
// entries, so none of its bucket files is renamed into place before those entries are durable,
// and the writing and syncing that nothing waits for runs at the same time.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "drav_storage/local/file_io.h"
#include "fault_injection.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/local/mutable_store.h"
#include "drav_storage/local/ordered_flush.h"
#include "store_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace drav_storage;
using namespace drav_storage::local;
using drav_base::Hash;
using store_test::TempDir;

// The file operations of both stores as the seam sees them, in order. The immutable store's
// sync of its pack file is held until a bucket file of the mutable store has been synced under
// its temporary name, or until a bound passes: a flush that makes those syncs one after another
// meets the bound, and the test sees that the pack sync was not joined.
class Watch : public FileIo {
public:
    Watch(fs::path immutable_root, fs::path mutable_root)
        : immutable_root_(std::move(immutable_root)), mutable_root_(std::move(mutable_root)) {}

    int open(const char* path, int flags, mode_t mode) override {
        const int fd = FileIo::open(path, flags, mode);
        std::lock_guard<std::mutex> guard(mutex_);
        if (fd >= 0) paths_[fd] = fs::path(path).lexically_normal();
        return fd;
    }
    int close(int fd) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            paths_.erase(fd);
        }
        return FileIo::close(fd);
    }
    int fsync(int fd) override { return synced(fd, FileIo::fsync(fd)); }
    int fdatasync(int fd) override { return synced(fd, FileIo::fdatasync(fd)); }
    int rename(const char* from, const char* to) override {
        const int r = FileIo::rename(from, to);
        const fs::path target = fs::path(to).lexically_normal();
        std::lock_guard<std::mutex> guard(mutex_);
        if (armed_ && is_bucket(target)) events_.push_back("rename " + name_of(target));
        return r;
    }

    // Operations are recorded from here on; files opened before count all the same.
    void arm() {
        std::lock_guard<std::mutex> guard(mutex_);
        armed_ = true;
    }
    bool pack_sync_joined = false;
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }

private:
    static bool is_bucket(const fs::path& path) { return path.filename().string().rfind("index_", 0) == 0; }
    static bool under(const fs::path& path, const fs::path& root) {
        const std::string text = path.string(), prefix = root.string();
        return text.compare(0, prefix.size(), prefix) == 0;
    }
    std::string name_of(const fs::path& path) const {
        const bool immutable = under(path, immutable_root_);
        std::string kind = "folder";
        if (path.parent_path().filename() == "pack") kind = "pack";
        else if (is_bucket(path)) kind = path.extension() == ".tmp" ? "temporary bucket" : "bucket";
        else if (path.has_extension()) kind = "other";
        return std::string(immutable ? "immutable " : "mutable ") + kind;
    }

    int synced(int fd, int r) {
        std::unique_lock<std::mutex> guard(mutex_);
        const auto found = paths_.find(fd);
        if (!armed_ || found == paths_.end()) return r;
        const std::string name = name_of(found->second);
        if (name == "immutable pack") {
            const bool joined = awaited_temporary_synced_.wait_for(guard, std::chrono::seconds(5), [&] { return awaited_synced_; });
            pack_sync_joined = pack_sync_joined || joined;
        }
        events_.push_back("synced " + name);
        if (name == "mutable temporary bucket") {
            awaited_synced_ = true;
            awaited_temporary_synced_.notify_all();
        }
        return r;
    }

    fs::path immutable_root_, mutable_root_;
    std::mutex mutex_;
    std::condition_variable awaited_temporary_synced_;
    bool awaited_synced_ = false;
    bool armed_ = false;
    std::map<int, fs::path> paths_;
    std::vector<std::string> events_;
};

std::string slurp_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t first_of(const std::vector<std::string>& events, const std::string& event, std::size_t from = 0) {
    for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i] == event) return i;
    }
    return events.size();
}

// Both stores of one folder, each with one group in use: the record names the address of the
// entry put last, as a repository's records name its entries.
struct Stores {
    explicit Stores(const fs::path& dir)
        : immutable_root((dir / "immutable").lexically_normal()), mutable_root((dir / "mutable").lexically_normal()) {}

    void open() {
        ImmutableStoreOptions options;
        options.flush_delay_secs = 3600;  // no write in the background
        immutable = LocalImmutableStore::open(immutable_root, options).value();
        records = LocalMutableStore::open(mutable_root, 0, 1, 1000).value();
    }
    static drav_base::Address address(std::uint64_t serial) { return store_test::address_with(0x41, 0x10, serial); }
    static Hash key() {
        Hash key;
        key.bytes[0] = 0x23;
        return key;
    }
    void put(std::uint64_t serial) {
        const SharedBytes payload(store_test::pattern_bytes(300, serial));
        ASSERT_TRUE(immutable
                        ->put(drav_base::Context(), address(serial),
                              Fragment{0, static_cast<std::uint32_t>(payload.size()), payload.size()}, payload, false)
                        .ok());
        ASSERT_TRUE(records->store(drav_base::Context(), key(), address(serial).hash, 1).ok());
    }
    std::optional<StoreError> flush(bool durable) { return flush_in_order(*immutable, records.get(), durable); }
    // The record as a later opening of the store reads it.
    Hash record_read_again() {
        records.reset();
        records = LocalMutableStore::open(mutable_root, 0, 1, 1000).value();
        return records->load(drav_base::Context(), key(), 1).value();
    }

    fs::path immutable_root, mutable_root;
    std::shared_ptr<LocalImmutableStore> immutable;
    std::shared_ptr<LocalMutableStore> records;
};

TEST(OrderedFlush, RecordsArePublishedAfterTheEntriesTheyNameAndTheSyncsNothingWaitsForOverlap) {
    const struct {
        const char* label;
        bool durable;
    } cases[] = {
        {"a durable flush", true},
        {"a flush the caller does not ask to be durable", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        Stores stores(dir.path());
        Watch watch(stores.immutable_root, stores.mutable_root);
        ScopedFileIo scoped(watch);
        stores.open();
        // Both groups have their folders before the flush watched, as in a repository in use.
        stores.put(1);
        ASSERT_FALSE(stores.flush(true));
        stores.put(2);
        watch.arm();
        const auto failed = stores.flush(c.durable);
        ASSERT_FALSE(failed) << failed->display();
        const std::vector<std::string> events = watch.events();
        std::string seen;
        for (const std::string& e : events) seen += "\n  " + e;
        EXPECT_TRUE(watch.pack_sync_joined) << seen;
        // The order a crash relies on: the payloads, then the entries that name them, then the
        // records that name those.
        const std::size_t pack = first_of(events, "synced immutable pack");
        const std::size_t entries = first_of(events, "rename immutable bucket");
        const std::size_t entries_named = first_of(events, "synced immutable folder", entries);
        ASSERT_LT(entries_named, events.size()) << seen;
        EXPECT_LT(pack, entries) << seen;
        EXPECT_LT(entries, entries_named) << seen;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i] == "rename mutable bucket") {
                EXPECT_GT(i, entries_named) << seen;
            }
        }
        EXPECT_LT(first_of(events, "rename mutable bucket"), events.size()) << seen;

        EXPECT_EQ(stores.record_read_again(), Stores::address(2).hash);
    }
}

// A flush whose immutable half fails publishes none of the records: the records that name the
// entries stay dirty, and the next flush, once the disk lets it, writes both.
TEST(OrderedFlush, RecordsStayUnpublishedWhenTheEntriesTheyNameFailToBeStored) {
    const struct {
        const char* label;
        store_test::FaultyFileIo::Op op;
        const char* path_part;
    } cases[] = {
        {"the pack file's sync fails", store_test::FaultyFileIo::Op::Sync, "/pack/"},
        {"the entries' bucket file cannot be renamed", store_test::FaultyFileIo::Op::Rename, "/41/index_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        Stores stores(dir.path());
        store_test::FaultyFileIo faults;
        ScopedFileIo scoped(faults);
        stores.open();
        stores.put(1);
        ASSERT_FALSE(stores.flush(true));
        fs::path record_bucket;
        for (const auto& entry : fs::recursive_directory_iterator(stores.mutable_root)) {
            if (entry.path().filename() == "index_00" && entry.path().parent_path().filename() == "23") record_bucket = entry.path();
        }
        ASSERT_FALSE(record_bucket.empty());
        const std::string published = slurp_bytes(record_bucket);
        stores.put(2);
        faults.fail(c.op, c.path_part, EIO);
        EXPECT_TRUE(stores.flush(true));
        EXPECT_EQ(slurp_bytes(record_bucket), published);
        EXPECT_FALSE(stores.flush(true));
        EXPECT_NE(slurp_bytes(record_bucket), published);
        EXPECT_EQ(stores.record_read_again(), Stores::address(2).hash);
    }
}

}  // namespace
