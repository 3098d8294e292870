// Many writers and readers on overlapping addresses, with flushes that grow groups running at
// the same time: no entry is lost, every payload reads back exactly, nothing deadlocks.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "drav_storage/local/file_io.h"
#include "drav_storage/local/immutable_store.h"
#include "store_test_support.h"

using namespace drav_storage;
using namespace drav_storage::local;
using store_test::context_of;
using store_test::TempDir;

namespace {

constexpr int kAddresses = 1500;
constexpr int kWriters = 8;
constexpr int kReaders = 4;

// Three groups only, so that writers meet in the same buckets and the groups split under load.
Address address_of(int i) {
    static constexpr std::uint8_t groups[] = {0x10, 0x80, 0xf0};
    return store_test::address_with(groups[i % 3], static_cast<std::uint8_t>(i * 97), static_cast<std::uint64_t>(i));
}
SharedBytes payload_of(int i) { return SharedBytes(store_test::pattern_bytes(16 + (i * 31) % 3000, static_cast<std::uint64_t>(i))); }
Fragment fragment_of(const SharedBytes& p) { return Fragment{0, static_cast<std::uint32_t>(p.size()), p.size()}; }

class Concurrency : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(DirectoryAndMemory, Concurrency, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnDisk" : "InMemory"; });

TEST_P(Concurrency, WritersReadersAndFlushesOnOverlappingAddresses) {
    TempDir dir;
    std::optional<std::filesystem::path> location;
    if (GetParam()) location = dir.path();
    ImmutableStoreOptions options;
    options.bucket_capacity = 6;
    options.flush_delay_secs = 0;
    auto store = LocalImmutableStore::open(location, options).value();

    std::atomic<int> failures{0};
    std::atomic<int> wrong_payloads{0};
    std::atomic<bool> writing{true};
    auto run = [&] {
        std::vector<std::thread> threads;
        for (int w = 0; w < kWriters; ++w) {
            threads.emplace_back([&, w] {
                // Every writer covers every address, each starting elsewhere and under two
                // partitions, so that the same entries are written concurrently.
                for (int k = 0; k < kAddresses; ++k) {
                    int i = (k * 7 + w * 211) % kAddresses;
                    auto payload = payload_of(i);
                    Context partition = context_of(static_cast<std::uint8_t>(1 + w % 2));
                    if (!store->put(partition, address_of(i), fragment_of(payload), payload, false)) ++failures;
                }
            });
        }
        for (int r = 0; r < kReaders; ++r) {
            threads.emplace_back([&, r] {
                int i = r * 101;
                while (writing) {
                    i = (i + 13) % kAddresses;
                    auto got = store->get(context_of(1), address_of(i), StoreMatch::MatchHash);
                    if (got && !(got.value().second == payload_of(i))) ++wrong_payloads;
                }
            });
        }
        std::thread flusher([&] {
            for (int n = 0; writing; ++n) {
                if (!store->flush(n % 3 == 0)) ++failures;
            }
        });
        for (int w = 0; w < kWriters; ++w) threads[w].join();
        writing = false;
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
        flusher.join();
    };
    // A deadlock shows as this test failing, not as a hung run.
    auto done = std::async(std::launch::async, run);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(90)), std::future_status::ready) << "writers or readers deadlocked";

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(wrong_payloads.load(), 0);
    EXPECT_EQ(store->fragment_count(), static_cast<std::uint64_t>(kAddresses) * 2);
    for (int i = 0; i < kAddresses; ++i) {
        for (std::uint8_t p : {1, 2}) {
            auto got = store->get(context_of(p), address_of(i), StoreMatch::MatchFull);
            ASSERT_TRUE(got) << i << ": " << got.error().display();
            ASSERT_EQ(got.value().second, payload_of(i));
        }
    }
    if (!location) return;  // a store kept in memory never grows
    // Buckets split during flushes; on a loaded machine the flusher may not have run a
    // flush after enough writes landed, so the split is judged after a last durable flush.
    ASSERT_TRUE(store->flush(true));
    EXPECT_GT(store->group(0x10).fan_out.load(), 1u);
    store.reset();
    store = LocalImmutableStore::open(location, options).value();
    for (int i = 0; i < kAddresses; ++i) {
        auto got = store->get(context_of(2), address_of(i), StoreMatch::MatchFull);
        ASSERT_TRUE(got) << i;
        ASSERT_EQ(got.value().second, payload_of(i));
    }
}

// Holds the sync of the first temporary bucket file until released, so that a second durable
// flush can start while the first is in the middle of writing.
class HeldBucketSync : public FileIo {
public:
    int open(const char* path, int flags, mode_t mode) override {
        int fd = FileIo::open(path, flags, mode);
        std::string p(path);
        if (fd >= 0 && p.find("index_") != std::string::npos && p.ends_with(".tmp")) {
            std::lock_guard<std::mutex> guard(mutex_);
            bucket_fds_.insert(fd);
        }
        return fd;
    }
    int close(int fd) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            bucket_fds_.erase(fd);
        }
        return FileIo::close(fd);
    }
    int fsync(int fd) override {
        std::unique_lock<std::mutex> guard(mutex_);
        if (bucket_fds_.count(fd) && !held_once_) {
            held_once_ = true;
            holding_ = true;
            cv_.notify_all();
            cv_.wait(guard, [&] { return released_; });
            holding_ = false;
        }
        guard.unlock();
        return FileIo::fsync(fd);
    }
    void wait_until_holding() {
        std::unique_lock<std::mutex> guard(mutex_);
        cv_.wait(guard, [&] { return holding_; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(mutex_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::set<int> bucket_fds_;
    bool held_once_ = false, holding_ = false, released_ = false;
};

TEST(ConcurrentFlushes, ADurableFlushWaitsForTheWriteOfOneAlreadyRunning) {
    TempDir dir;
    ImmutableStoreOptions options;
    options.flush_delay_secs = 3600;
    auto store = LocalImmutableStore::open(dir.path(), options).value();
    ASSERT_TRUE(store->flush(true));
    auto payload = payload_of(1);
    ASSERT_TRUE(store->put(context_of(1), address_of(1), fragment_of(payload), payload, false));

    HeldBucketSync held;
    ScopedFileIo scope(held);
    // The first flush clears the bucket's dirty flag and stops in the middle of its write.
    auto first = std::async(std::launch::async, [&] { return static_cast<bool>(store->flush(true)); });
    held.wait_until_holding();
    // The put above is acknowledged only once a durable flush has written it: the second flush
    // must not take the cleared flag for a finished write.
    auto second = std::async(std::launch::async, [&] { return static_cast<bool>(store->flush(true)); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "a durable flush returned while the bucket file was still being written";
    held.release();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
}

// Records the order of pack-file writes, pack-file syncs and durable bucket file renames.
class WriteOrderRecorder : public FileIo {
public:
    int open(const char* path, int flags, mode_t mode) override {
        int fd = FileIo::open(path, flags, mode);
        std::lock_guard<std::mutex> guard(mutex_);
        if (fd >= 0) {
            paths_[fd] = path;
            opened_at_[path] = ++clock_;
        }
        return fd;
    }
    int close(int fd) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            paths_.erase(fd);
        }
        return FileIo::close(fd);
    }
    ssize_t pwrite(int fd, const void* data, std::size_t length, off_t offset) override {
        ssize_t n = FileIo::pwrite(fd, data, length, offset);
        std::lock_guard<std::mutex> guard(mutex_);
        if (is_pack(fd)) last_write_[paths_[fd]] = ++clock_;
        return n;
    }
    int fdatasync(int fd) override { return sync(fd, [&] { return FileIo::fdatasync(fd); }); }
    int fsync(int fd) override { return sync(fd, [&] { return FileIo::fsync(fd); }); }
    int rename(const char* from, const char* to) override {
        std::string source(from);
        std::lock_guard<std::mutex> guard(mutex_);
        int r = FileIo::rename(from, to);
        if (r == 0 && synced_temps_.erase(source)) check_publish(source);
        return r;
    }
    std::vector<std::string> violations() {
        std::lock_guard<std::mutex> guard(mutex_);
        return violations_;
    }
    int publishes() {
        std::lock_guard<std::mutex> guard(mutex_);
        return publishes_;
    }

private:
    struct Sync {
        std::uint64_t started, finished;
    };
    bool is_pack(int fd) { return paths_[fd].find("/pack/") != std::string::npos; }

    template <class F>
    int sync(int fd, F&& f) {
        std::string path;
        std::uint64_t started;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            path = paths_[fd];
            started = ++clock_;
        }
        int r = f();
        std::lock_guard<std::mutex> guard(mutex_);
        if (r == 0 && path.find("/pack/") != std::string::npos) syncs_[path].push_back({started, ++clock_});
        if (r == 0 && path.find("index_") != std::string::npos && path.ends_with(".tmp")) synced_temps_.insert(path);
        return r;
    }

    // Every payload written before the bucket file was started must have been synced, by a
    // sync that began after the write and ended before the bucket file took its name.
    void check_publish(const std::string& temp) {
        ++publishes_;
        const std::uint64_t opened = opened_at_[temp];
        const std::uint64_t now = ++clock_;
        for (const auto& [pack, written] : last_write_) {
            if (written > opened) continue;
            bool covered = false;
            for (const Sync& sync : syncs_[pack]) covered = covered || (sync.started > written && sync.finished < now);
            if (!covered) violations_.push_back(temp + " published before " + pack + " was synced");
        }
    }

    std::mutex mutex_;
    std::uint64_t clock_ = 0;
    std::map<int, std::string> paths_;
    std::map<std::string, std::uint64_t> opened_at_;
    std::map<std::string, std::uint64_t> last_write_;
    std::map<std::string, std::vector<Sync>> syncs_;
    std::set<std::string> synced_temps_;
    std::vector<std::string> violations_;
    int publishes_ = 0;
};

TEST(ConcurrentFlushes, ADurableBucketFileNeverNamesAPayloadThatIsNotSynced) {
    TempDir dir;
    ImmutableStoreOptions options;
    options.flush_delay_secs = 3600;
    auto store = LocalImmutableStore::open(dir.path(), options).value();
    WriteOrderRecorder recorder;
    ScopedFileIo scope(recorder);
    // Writers keep adding payloads to one group while durable flushes run. Each stops after a
    // bounded number of puts: on a busy machine slow syncs would otherwise let the data grow
    // with every flush, and every flush would take longer than the one before.
    constexpr int kPutsPerWriter = 15000;
    std::atomic<bool> writing{true};
    std::atomic<int> puts{0}, writers_running{4};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = w; writing && i < 4 * kPutsPerWriter; i += 4) {
                auto payload = payload_of(i);
                Address address = store_test::address_with(0x10, static_cast<std::uint8_t>(i * 37), static_cast<std::uint64_t>(i));
                (void)store->put(context_of(1), address, fragment_of(payload), payload, false);
                ++puts;
            }
            --writers_running;
        });
    }
    for (int n = 0; n < 40; ++n) {
        // Puts made while a flush runs are often written by that same flush; waiting for one
        // that lands after it gives every flush something to publish, however the writers and
        // the flushes happen to interleave.
        const int seen = puts.load();
        while (puts.load() == seen && writers_running.load() > 0) std::this_thread::yield();
        ASSERT_TRUE(store->flush(true));
    }
    writing = false;
    for (auto& t : writers) t.join();
    ASSERT_TRUE(store->flush(true));
    EXPECT_GT(recorder.publishes(), 40);
    auto violations = recorder.violations();
    EXPECT_TRUE(violations.empty()) << violations.size() << " violations, first: " << violations.front();
}

}  // namespace
