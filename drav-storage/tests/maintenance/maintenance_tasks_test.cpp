// Background evictor and compactor, store verification, and the removal helper of the stores.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <shared_mutex>
#include <thread>

#include "../log_capture.h"
#include "drav_base/runtime/runtime.h"
#include "drav_storage/compression/compress.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/maintenance/fs_util.h"
#include "drav_storage/maintenance/maintenance_tasks.h"
#include "drav_storage/maintenance/store_maintenance.h"
#include "drav_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using drav_base::Address;
using drav_base::Context;
using drav_base::Hash;
using namespace drav_storage;
using namespace drav_storage::local;
using namespace drav_storage::maintenance;
using store_test::LogCapture;

using drav_test::TempDir;

// The same size and seed give the same bytes on each call, which lets a test recompute the
// content. The values stay in 0 to 6.
std::vector<std::uint8_t> content_of(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937_64 rng(seed);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 7);  // compressible
    return bytes;
}

// Stores content under its real content hash, routed to group `g`.
Address put_content(LocalImmutableStore& store, std::uint8_t g, std::uint64_t seed, std::size_t size = 256,
                    bool compress = false) {
    // The group is the first byte of the hash, so it can only be hit by trial: on average 256
    // variants are hashed before one fits. The large stride keeps small neighbouring seeds apart:
    // seeds 1 and 2 try 1000004 and 1000005 next and never meet, so their payloads differ.
    for (std::uint64_t s = seed;; s += 1000003) {
        std::vector<std::uint8_t> content = content_of(size, s);
        Hash h = Hash::hash_buffer(content);
        if (h.bytes[0] != g) continue;
        Address address(h, Context());
        Fragment fragment{0, static_cast<std::uint32_t>(size), size};
        SharedBytes payload(content);
        if (compress) {
            drav_storage::ByteBuffer out;
            out.reserve(compress_bound(size, ModeZstd));
            auto packed = compress_into(fragment, content, ModeZstd, std::move(out));
            EXPECT_TRUE(packed.ok());
            // Flags and payload size now describe the packed bytes, while the address remains the
            // hash of the uncompressed content. Verification therefore has to decompress such a
            // payload before it can compare hashes.
            fragment = packed.value().first;
            payload = packed.value().second;
        }
        // EXPECT, not ASSERT: gtest's ASSERT macros return without a value and do not compile in a
        // function that returns an Address.
        EXPECT_TRUE(store.put(Context(), address, fragment, payload, false).ok());
        return address;
    }
}

// Polls every 10 ms, as the tasks under test log from the background. Returns false once the limit
// has passed, so callers wrap it in ASSERT_TRUE rather than hang.
bool wait_for(const LogCapture& log, const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (log.contains(text)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Counts lines, not occurrences: the comparison adds 0 or 1 for each line, even if the text
// appears in it twice.
std::size_t count_lines(const LogCapture& log, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.text.find(text) != std::string::npos;
    return n;
}

// Asks for a capacity of 1 and expects the evictor to work with 1048576 instead. The bucket is
// filled just past the resulting limit: 1048576 * 0.7 / 256 groups = 2867.2, so 2900 entries lose
// 33.
TEST(MaintenanceTasks, EvictorRaisesTheCapacityAndEndsWithTheStore) {
    LogCapture log;
    ImmutableStoreOptions options;
    // With the filter on, only content marked as being on the remote may go. The entries below
    // carry no such mark, so none would be evicted.
    options.eviction_filter = false;
    auto store = LocalImmutableStore::open(std::nullopt, options).value();
    auto maintenance = std::make_shared<StoreMaintenance>(store);
    // One bucket per group: with 1,048,576 entries and 70 %, a bucket keeps 2867 entries.
    ImmutableStoreGroup& group = store->group(3);
    {
        // The entries go straight into the bucket instead of through put, so the test takes the
        // slot's lock itself and sets the loaded flag by hand.
        BucketSlot& slot = group.slot(0);
        std::unique_lock<FairSharedMutex> held(slot.lock);
        slot.bucket.loaded = true;
        for (std::uint32_t i = 0; i < 2900; ++i) {
            std::array<std::uint8_t, 32> h{};
            h[0] = 3;
            // High byte first, so hashes ascend with i and stay unique: i = 2899 (0x0B53) gives
            // bytes 0x0B and 0x53. Byte 0 must match the group chosen above.
            h[2] = static_cast<std::uint8_t>(i >> 8);
            h[3] = static_cast<std::uint8_t>(i);
            ImmutableData d;
            // Distinct access times make the count exact. Entries that tie at the cut-off are all
            // evicted, so equal times could remove more than 33.
            d.last_access = i;
            insert_sorted(slot.bucket, make_entry(Address(Hash(h), Context()), Context(), d));
        }
    }
    auto task = drav_base::runtime::runtime()->spawn(evictor(maintenance, 1, std::chrono::milliseconds(20), false));
    ASSERT_TRUE(wait_for(log, "Store evictor enforcing max capacity of 1048576"));
    ASSERT_TRUE(wait_for(log, "Evicted 33 of 2900 fragments from 1 buckets across 1 groups"));
    {
        // The evictor is still running and may start another pass at any moment, hence the lock. A
        // bucket exactly at its limit loses nothing more, so the size holds at 2867.
        std::shared_lock<FairSharedMutex> held(group.slot(0).lock);
        EXPECT_EQ(group.slot(0).bucket.entries.size(), 2867u);
    }
    // Taken before the resets, to observe the store without owning it. The exit line is awaited
    // before the expiry check, since a pass still under way could be using the store.
    std::weak_ptr<LocalImmutableStore> weak_store = store;
    store.reset();
    maintenance.reset();
    ASSERT_TRUE(wait_for(log, "Store evictor exiting"));
    EXPECT_TRUE(weak_store.expired()) << "the evictor must not keep the store alive";
}

// A pass covers the 256 groups in 32 steps of 8. The first 31 log the next group, 8, 16 and so on
// up to 248; the last has no next group and logs the finish instead. The one-hour pause keeps a
// second pass from adding to the counts.
TEST(MaintenanceTasks, CompactorRunsStepsBackToBackThenPauses) {
    LogCapture log;
    TempDir dir;
    ImmutableStoreOptions options;
    options.flush_delay_secs = 0;
    auto store = LocalImmutableStore::open(dir.path(), options).value();
    for (int i = 0; i < 4; ++i) put_content(*store, static_cast<std::uint8_t>(i), i);
    auto maintenance = std::make_shared<StoreMaintenance>(store);
    auto task = drav_base::runtime::runtime()->spawn(compactor(maintenance, 1, std::chrono::hours(1), false));
    ASSERT_TRUE(wait_for(log, "Store compactor finished"));
    EXPECT_TRUE(log.contains("Store compactor enforcing max size of 1"));
    EXPECT_EQ(count_lines(log, "Store compactor completed a step, now at "), 31u);
    EXPECT_TRUE(log.contains("Store compactor completed a step, now at 248"));
    store.reset();
    maintenance.reset();
    // The compactor sleeps for an hour now; it notices the store is gone only after that, so
    // the task is abandoned here, holding nothing but its weak reference.
    EXPECT_FALSE(log.contains("Store compactor exiting"));
}

// The first step handles groups 0 to 7 and leaves 8 as the resume point. The second compactor
// starts there and logs 16 to 248, which is 30 lines rather than the 31 of a full pass.
TEST(MaintenanceTasks, CompactorResumesWhereAnEarlierPassStopped) {
    LogCapture log;
    TempDir dir;
    ImmutableStoreOptions options;
    options.flush_delay_secs = 0;
    {
        auto store = LocalImmutableStore::open(dir.path(), options).value();
        // Compaction does nothing for a store below its size limit. These 256 bytes exceed the
        // limit of 1, and group 200 lies well past the first step.
        put_content(*store, 200, 1);
        StoreMaintenance maintenance(store);
        auto step = maintenance.compact(1, std::nullopt, false);
        ASSERT_TRUE(step.ok());
        ASSERT_EQ(step.value(), std::optional<std::uint64_t>(8));
    }
    // The earlier store and its maintenance object are gone by now, so the resume point can only
    // come from the directory.
    auto store = LocalImmutableStore::open(dir.path(), options).value();
    auto maintenance = std::make_shared<StoreMaintenance>(store);
    auto task = drav_base::runtime::runtime()->spawn(compactor(maintenance, 1, std::chrono::hours(1), false));
    ASSERT_TRUE(wait_for(log, "Store compactor finished"));
    EXPECT_TRUE(log.contains("Packstore compactor continuing, current in progress is group 8"));
    EXPECT_EQ(count_lines(log, "Store compactor completed a step, now at "), 30u);
}

// An absent limit and a limit of 0 both leave the task off; any other value starts it, even a
// capacity of 1.
TEST(MaintenanceTasks, CreateStartsOnlyTheConfiguredTasks) {
    struct Case {
        std::optional<std::uint64_t> capacity;
        std::optional<std::uint64_t> size;
        bool evictor;
        bool compactor;
    };
    for (const Case& c : {Case{std::nullopt, std::nullopt, false, false}, Case{0, 0, false, false},
                          Case{1, std::nullopt, true, false}, Case{std::nullopt, 1u << 30, false, true}}) {
        LogCapture log;
        ImmutableStoreOptions options;
        options.max_capacity = c.capacity;
        options.max_size = c.size;
        auto created = create_maintained(std::nullopt, options, false);
        ASSERT_TRUE(created.ok());
        // The absence of a line cannot be waited for, so each case gets a fixed time in which a
        // wrongly started task would show itself. A task that should run must log within the same
        // 300 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(log.contains("Store evictor enforcing"), c.evictor);
        EXPECT_EQ(log.contains("Store compactor enforcing"), c.compactor);
    }
}

// Pack files are named by their decimal id. The store must have been opened on a directory, as the
// optional is dereferenced unchecked.
fs::path pack_file_path(LocalImmutableStore& store, std::uint8_t g, std::uint32_t id) {
    return *store.group(g).pack_store.directory() / std::to_string(id);
}

// Inverts one byte in place, which always changes it and leaves the file size alone. A failed
// ASSERT here ends only this helper; the calling test goes on.
void damage(const fs::path& file, std::uint64_t offset) {
    int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::uint8_t byte = 0;
    ASSERT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(offset)), 1);
    byte ^= 0xFF;
    ASSERT_EQ(::pwrite(fd, &byte, 1, static_cast<off_t>(offset)), 1);
    ::close(fd);
}

TEST(Verification, ReportsDamagedPayloadsAndHealsThem) {
    TempDir dir;
    ImmutableStoreOptions options;
    options.flush_delay_secs = 0;
    auto store = LocalImmutableStore::open(dir.path(), options).value();
    // The order of these puts fixes the pack file layout that the offsets below rely on. The
    // intact payload shares its pack file with both damaged ones, and the one in group 11 lies
    // apart from them.
    Address good = put_content(*store, 10, 1);
    Address raw = put_content(*store, 10, 2);
    Address packed = put_content(*store, 10, 3, 4096, true);
    Address elsewhere = put_content(*store, 11, 4);
    ASSERT_TRUE(store->flush(true).ok());
    StoreMaintenance maintenance(store);
    {
        LogCapture log;
        ASSERT_TRUE(maintenance.verify(false).ok());
        EXPECT_TRUE(log.contains("Verified 4 fragments with payloads of 4 total fragments"));
        EXPECT_FALSE(log.contains("invalid fragments"));
    }
    // The second payload of group 10 starts at 256 in pack file 1; the third at 512.
    damage(pack_file_path(*store, 10, 1), 256 + 5);
    damage(pack_file_path(*store, 10, 1), 512 + 3);
    // Verifying without healing only reports: the second run must find the same two bad payloads,
    // with all 4 entries still counted.
    for (int run = 0; run < 2; ++run) {
        LogCapture log;
        ASSERT_TRUE(maintenance.verify(false).ok());
        EXPECT_TRUE(log.contains("Verified 2 fragments with payloads of 4 total fragments"));
        EXPECT_TRUE(log.contains("2 invalid fragments"));
        EXPECT_TRUE(
            log.contains("Raw data failed hash validation: group 10 bucket 0 payload size 256 content size 256 "
                         "packfile 1 offset 256 size 256"));
        EXPECT_TRUE(log.contains("First 64 bytes ["));
        // A flipped byte in compressed data may break the decoder or decode to different content,
        // so either message is accepted.
        EXPECT_TRUE(log.contains("Failed decompress payload data: group 10") ||
                    log.contains("Decompressed data failed hash validation: group 10"));
        // Touching ranges (one ends where the next begins) are no overlap.
        EXPECT_FALSE(log.contains("Data overlap"));
    }
    {
        LogCapture log;
        ASSERT_TRUE(maintenance.verify(true).ok());
        EXPECT_TRUE(log.contains("Store healing complete"));
    }
    // Healing removes the damaged entries themselves, not just their payloads, so the final total
    // falls from 4 to 2.
    EXPECT_EQ(store->exist(Context(), raw, StoreMatch::MatchFull).value(), StoreMatch::MatchNone);
    EXPECT_EQ(store->exist(Context(), packed, StoreMatch::MatchFull).value(), StoreMatch::MatchNone);
    EXPECT_TRUE(store->get(Context(), good, StoreMatch::MatchFull).ok());
    EXPECT_TRUE(store->get(Context(), elsewhere, StoreMatch::MatchFull).ok());
    LogCapture log;
    ASSERT_TRUE(maintenance.verify(false).ok());
    EXPECT_TRUE(log.contains("Verified 2 fragments with payloads of 2 total fragments"));
    EXPECT_FALSE(log.contains("invalid fragments"));
}

// The first entry has intact bytes under the right hash and lies only about its content size, so
// it must be rejected before any hash comparison. The second has no payload: it adds to the total
// of 2 but not to the verified count.
TEST(Verification, WrongContentSizeFailsTheSizeTestAndEntriesWithoutPayloadsCount) {
    auto store = LocalImmutableStore::open(std::nullopt, ImmutableStoreOptions{}).value();
    std::vector<std::uint8_t> content = content_of(4096, 9);
    Hash h = Hash::hash_buffer(content);
    Fragment fragment{0, 4096, 4096};
    drav_storage::ByteBuffer out;
    out.reserve(compress_bound(4096, ModeZstd));
    auto packed = compress_into(fragment, content, ModeZstd, std::move(out)).value();
    Fragment lying = packed.first;
    lying.size_content = 4000;  // the codec's frame says 4096
    ASSERT_TRUE(store->put(Context(), Address(h, Context()), lying, packed.second, false).ok());
    ASSERT_TRUE(store
                    ->put(Context(), Address(Hash::hash_buffer(content_of(10, 1)), Context()), Fragment{0, 10, 10},
                          std::nullopt, false)
                    .ok());
    StoreMaintenance maintenance(store);
    LogCapture log;
    ASSERT_TRUE(maintenance.verify(false).ok());
    EXPECT_TRUE(log.contains("Verified 0 fragments with payloads of 2 total fragments"));
    EXPECT_TRUE(log.contains("Failed decompress payload data") ||
                log.contains("Decompressed data failed data size validation"));
    EXPECT_FALSE(log.contains("Decompressed data failed hash validation"));
}

TEST(UnlinkRecursive, RemovesTreesButNeverFollowsALink) {
    TempDir dir;
    LogCapture log;
    // A true result means an error here, so EXPECT_FALSE checks for success. A path that does not
    // exist counts as removed and logs nothing.
    EXPECT_FALSE(fs_util::unlink_recursive(dir.path() / "missing"));
    EXPECT_TRUE(log.lines().empty());

    fs::create_directories(dir.path() / "outside" / "keep");
    std::ofstream(dir.path() / "outside" / "keep" / "file") << "precious";
    ::chmod((dir.path() / "outside").c_str(), 0755);
    fs::create_directories(dir.path() / "store" / "sub");
    std::ofstream(dir.path() / "store" / "sub" / "a") << "a";
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "store" / "pack");
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "link");

    // A link given directly is removed as a link.
    EXPECT_FALSE(fs_util::unlink_recursive(dir.path() / "link"));
    // symlink_status looks at the link itself. A plain exists would follow it and also report
    // false for a link left dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "link")));
    // A tree holding a link loses the link, not what it points at.
    EXPECT_FALSE(fs_util::unlink_recursive(dir.path() / "store"));
    EXPECT_FALSE(fs::exists(dir.path() / "store"));
    EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep" / "file"));
    // The link's target must keep its permissions as well as its content: a mode change made
    // through the link would show here. The mask drops the file type bits, leaving the 0755 set
    // above.
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "outside").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    EXPECT_FALSE(local::sync_directory(dir.path()));
    EXPECT_TRUE(local::sync_directory(dir.path() / "missing"));
}

}  // namespace
