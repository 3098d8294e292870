// Injected write and sync failures (a full disk, an I/O error): the failure is reported, what
// a durable flush acknowledged before stays readable, and a later flush retries what failed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/local/new_store_tree.h"
#include "fault_injection.h"
#include "marked_groups.h"
#include "store_test_support.h"

using namespace drav_storage;
using namespace drav_storage::local;
using store_test::context_of;
using store_test::FaultyFileIo;
using store_test::TempDir;

namespace {

constexpr std::uint8_t kGroup = 0x21;

Address address_of(std::uint64_t i) { return store_test::address_with(kGroup, static_cast<std::uint8_t>(i * 13), i); }
SharedBytes payload_of(std::uint64_t i) { return SharedBytes(store_test::pattern_bytes(100 + i, i)); }

bool trace_mentions(const TracedError& error, const std::string& text) {
    for (const auto& entry : error.trace().entries()) {
        if (entry.message && *entry.message == text) return true;
    }
    return false;
}

class IoFailure : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { store_ = open(); }

    // `lazy`: the groups are set up as reads and writes first use them.
    std::shared_ptr<LocalImmutableStore> open(bool lazy = false) {
        ImmutableStoreOptions options;
        options.flush_delay_secs = 3600;
        options.bucket_capacity = 8;
        options.lazy_group_setup = lazy;
        options.lazy_write_setup = lazy;
        auto store = LocalImmutableStore::open(dir_.path(), options);
        EXPECT_TRUE(store);
        return store.value();
    }

    Status<StoreError> put(std::uint64_t i) {
        auto payload = payload_of(i);
        return store_->put(context_of(1), address_of(i),
                           Fragment{0, static_cast<std::uint32_t>(payload.size()), payload.size()}, payload, false);
    }

    void put_range(std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t i = from; i < to; ++i) ASSERT_TRUE(put(i));
    }

    void expect_readable(LocalImmutableStore& store, std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t i = from; i < to; ++i) {
            auto got = store.get(context_of(1), address_of(i), StoreMatch::MatchFull);
            ASSERT_TRUE(got) << i << ": " << got.error().display();
            ASSERT_EQ(got.value().second, payload_of(i));
        }
    }

    // Reopens the store as a new process would and checks what must have survived.
    void reopen_and_expect(std::uint64_t from, std::uint64_t to) {
        store_.reset();
        auto reopened = open();
        expect_readable(*reopened, from, to);
        store_ = reopened;
    }

    TempDir dir_;
    FaultyFileIo faults_;
    std::shared_ptr<LocalImmutableStore> store_;
};

INSTANTIATE_TEST_SUITE_P(Errors, IoFailure, ::testing::Values(ENOSPC, EIO),
                         [](const auto& info) { return info.param == ENOSPC ? "NoSpace" : "IoError"; });

TEST_P(IoFailure, PackWriteFailureFailsThePutAndLeavesTheIndexAlone) {
    put_range(0, 4);
    ASSERT_TRUE(store_->flush(true));
    store_test::ScopedFaults scoped(faults_);
    faults_.fail(FaultyFileIo::Op::Write, "/pack/", GetParam());
    auto r = put(4);
    ASSERT_FALSE(r);
    EXPECT_TRUE(trace_mentions(r.error().traced(), "Failed storing immutable data, packstore write failed"));
    EXPECT_EQ(r.error().traced().inner().io_code().value(), std::error_code(GetParam(), std::system_category()));
    EXPECT_EQ(store_->exist(context_of(1), address_of(4), StoreMatch::MatchFull).value(), StoreMatch::MatchNone);
    // The same put goes through once the disk takes writes again.
    ASSERT_TRUE(put(4));
    ASSERT_TRUE(store_->flush(true));
    reopen_and_expect(0, 5);
}

TEST_P(IoFailure, PackSyncFailureFailsTheFlushAndWritesNoBucketFile) {
    put_range(0, 4);
    ASSERT_TRUE(store_->flush(true));
    put_range(4, 8);
    auto bucket = format_bucket_path(dir_.path() / "immutable", kGroup, 0);
    auto before = std::filesystem::last_write_time(bucket);
    {
        store_test::ScopedFaults scoped(faults_);
        faults_.fail(FaultyFileIo::Op::Sync, "/pack/", GetParam());
        auto r = store_->flush(true);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().display().find("Failed to flush store to disk"), std::string::npos);
        EXPECT_EQ(faults_.injected(), 1);
    }
    // No bucket file names payloads that did not reach stable storage.
    EXPECT_EQ(std::filesystem::last_write_time(bucket), before);
    // The retry syncs the pack file that stayed marked and writes the buckets.
    ASSERT_TRUE(store_->flush(true));
    reopen_and_expect(0, 8);
}

TEST_P(IoFailure, NonDurableFlushDoesNotHideAnUnsyncedPackFile) {
    put_range(0, 4);
    ASSERT_TRUE(store_->flush(false));
    store_test::ScopedFaults scoped(faults_);
    faults_.fail(FaultyFileIo::Op::Sync, "/pack/", GetParam());
    // The durable flush must still sync the pack file, and so meets the failure.
    ASSERT_FALSE(store_->flush(true));
    ASSERT_TRUE(store_->flush(true));
    reopen_and_expect(0, 4);
}

// Every level of the store is reached: its own folder, the bucket files of a group, and the pack
// files one folder further down; also by a store whose writes set up only their own group.
TEST_P(IoFailure, FirstDurableFlushSyncsWhatAnEarlierProcessLeftUnsynced) {
    put_range(0, 4);
    ASSERT_TRUE(store_->flush(false));
    for (const char* where : {"*/immutable", "/index_", "/pack/"}) {
        for (bool lazy : {false, true}) {
            SCOPED_TRACE(std::string(where) + (lazy ? ", lazy set-up" : ""));
            // The next process finds the content stored, so its puts return at once; only its
            // first durable flush can make what the earlier process wrote durable before
            // acknowledging it.
            store_.reset();
            store_ = open(lazy);
            put_range(0, 4);
            {
                store_test::ScopedFaults scoped(faults_);
                faults_.fail(FaultyFileIo::Op::Sync, where, GetParam());
                const int before = faults_.injected();
                auto r = store_->flush(true);
                ASSERT_FALSE(r);
                EXPECT_GE(faults_.injected() - before, 1);
            }
            // Closed after the failed flush, the store leaves no marker: the next opening syncs
            // again.
        }
    }
    ASSERT_TRUE(store_->flush(true));
    reopen_and_expect(0, 4);
}

// A process that closes the store with everything durable spares the next one any sync of what
// it wrote; a close that leaves writes unsynced lists their groups, and the next process syncs
// those groups (and the folders that name them) before its first durable flush acknowledges
// anything; an end without a close makes the next process sync the whole store. The store's
// lock file is synced by the whole-store sync alone, and another group's marker by nothing but
// that, so failures injected there show which sync ran.
TEST_P(IoFailure, OnlyACleanCloseSparesTheNextProcessTheWholeStoreSync) {
    store_.reset();
    ImmutableStoreOptions options;
    options.flush_delay_secs = 3600;
    options.bucket_capacity = 8;
    const auto opened_at = [&](const std::filesystem::path& location) {
        auto store = LocalImmutableStore::open(location, options);
        EXPECT_TRUE(store) << store.error().display();
        return store.value();
    };
    const auto put_into = [](LocalImmutableStore& store, std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t i = from; i < to; ++i) {
            auto payload = payload_of(i);
            ASSERT_TRUE(store.put(context_of(1), address_of(i),
                                  Fragment{0, static_cast<std::uint32_t>(payload.size()), payload.size()}, payload,
                                  false));
        }
    };
    using Step = std::function<void(const std::filesystem::path&)>;
    // One earlier process: puts from..to and closes the store after a durable or a non-durable
    // flush. Content already stored is not written again.
    const auto closes_after = [&](bool durable, std::uint64_t from, std::uint64_t to) -> Step {
        return [&, durable, from, to](const std::filesystem::path& location) {
            auto store = opened_at(location);
            put_into(*store, from, to);
            ASSERT_TRUE(store->flush(durable));
        };
    };
    const Step only_reads = [&](const std::filesystem::path& location) {
        auto store = opened_at(location);
        expect_readable(*store, 0, 4);
    };
    // A process that writes without a durable flush and ends without closing the store.
    const Step ends_without_closing = [&](const std::filesystem::path& location) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto store = LocalImmutableStore::open(location, options);
            if (!store || !store.value()->flush(false)) ::_exit(2);
            auto payload = payload_of(9);
            const bool put = store.value()->put(context_of(1), address_of(9),
                                                Fragment{0, static_cast<std::uint32_t>(payload.size()), payload.size()},
                                                payload, false).ok();
            ::_exit(put && store.value()->flush(false) ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    };
    // A process that closes the store with a list of unsynced groups, and then one that fails
    // its durable flush on that list's first sync and closes: the list must outlive it.
    const Step fails_its_durable_flush = [&](const std::filesystem::path& location) {
        auto store = opened_at(location);
        put_into(*store, 0, 4);
        store_test::ScopedFaults scoped(faults_);
        faults_.fail(FaultyFileIo::Op::Sync, "/index/21/", GetParam());
        EXPECT_FALSE(store->flush(true));
        faults_.clear();
    };
    // The list a close left, cut short or overwritten: it reads as no list at all.
    const auto breaks_the_list = [](std::size_t keep) -> Step {
        return [keep](const std::filesystem::path& location) {
            const std::filesystem::path list = location / "immutable" / "unsynced";
            ASSERT_TRUE(std::filesystem::exists(list));
            if (keep == 0) {
                std::ofstream(list, std::ios::binary | std::ios::trunc) << "not a list of groups at all; forty bytes";
            } else {
                std::filesystem::resize_file(list, keep);
            }
        };
    };
    enum class Sync { None, ListedGroups, WholeStore };
    struct Row {
        const char* name;
        std::vector<Step> earlier;
        Sync sync;
    };
    const Row rows[] = {
        {"closed after a durable flush", {closes_after(true, 0, 4)}, Sync::None},
        // Nothing vouched for the new store's files before its first close.
        {"closed after a non-durable flush", {closes_after(false, 0, 4)}, Sync::WholeStore},
        {"a durable close, then one that only read", {closes_after(true, 0, 4), only_reads}, Sync::None},
        {"a durable close, then one that stored nothing new", {closes_after(true, 0, 4), closes_after(false, 0, 4)},
         Sync::None},
        {"a durable close, then a non-durable one", {closes_after(true, 0, 4), closes_after(false, 4, 8)},
         Sync::ListedGroups},
        {"a non-durable close, then one whose durable flush failed",
         {closes_after(true, 0, 4), closes_after(false, 4, 8), fails_its_durable_flush},
         Sync::ListedGroups},
        {"a list cut short", {closes_after(true, 0, 4), closes_after(false, 4, 8), breaks_the_list(20)},
         Sync::WholeStore},
        {"a list overwritten", {closes_after(true, 0, 4), closes_after(false, 4, 8), breaks_the_list(0)},
         Sync::WholeStore},
        {"a durable close, then an end without a close", {closes_after(true, 0, 4), ends_without_closing},
         Sync::WholeStore},
        {"a non-durable close, then an end without a close",
         {closes_after(true, 0, 4), closes_after(false, 4, 8), ends_without_closing},
         Sync::WholeStore},
    };
    int row_number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::filesystem::path location = dir_.path() / ("row" + std::to_string(row_number++));
        std::filesystem::create_directories(location);
        // Every group has its folder and marker, so that a group nothing is written to has a
        // file that only a sync of the whole store reaches.
        drav_storage_test::mark_every_group(location / "immutable", 1);
        for (const Step& step : row.earlier) {
            step(location);
            if (::testing::Test::HasFatalFailure()) return;
        }
        // What the next process's first durable flush syncs, seen from three places: the lock
        // file (whole store only), a group nothing was written to (whole store only) and the
        // group the puts went to (any sync of earlier writes). Each place is tried by an opening
        // of its own, on a copy of the store as the earlier steps left it.
        struct Place {
            const char* path_part;
            bool synced;
        };
        const Place places[] = {
            {"*/immutable/lock", row.sync == Sync::WholeStore},
            {"*/immutable/index/22/level", row.sync == Sync::WholeStore},
            {"/immutable/index/21/", row.sync != Sync::None},
        };
        for (const Place& place : places) {
            SCOPED_TRACE(place.path_part);
            const std::filesystem::path copy = location.string() + "-copy";
            std::filesystem::remove_all(copy);
            std::filesystem::copy(location, copy, std::filesystem::copy_options::recursive);
            auto store = opened_at(copy);
            // The content is found stored, so these puts return at once.
            put_into(*store, 0, 4);
            store_test::ScopedFaults scoped(faults_);
            faults_.fail(FaultyFileIo::Op::Sync, place.path_part, GetParam());
            const int before = faults_.injected();
            const bool flushed = store->flush(true).ok();
            EXPECT_EQ(faults_.injected() - before, place.synced ? 1 : 0);
            EXPECT_EQ(flushed, !place.synced);
            faults_.clear();
        }
        std::filesystem::remove_all(location.string() + "-copy");
        auto store = opened_at(location);
        put_into(*store, 0, 4);
        ASSERT_TRUE(store->flush(true));
        expect_readable(*store, 0, 4);
        // The flush synced what was left, so this close leaves the marker in turn.
        store.reset();
        store = opened_at(location);
        put_into(*store, 0, 4);
        {
            store_test::ScopedFaults scoped(faults_);
            faults_.fail(FaultyFileIo::Op::Sync, "*/immutable/lock", GetParam());
            const int before = faults_.injected();
            EXPECT_TRUE(store->flush(true));
            EXPECT_EQ(faults_.injected(), before);
            faults_.clear();
        }
    }
}

// A close on a full disk cannot write its list of unsynced groups: no list is left at all (an
// empty one would read as none too), the durability marker stays away, and the next process
// finds everything.
TEST_P(IoFailure, AListOfUnsyncedGroupsTheCloseCannotWriteIsNotLeftBehind) {
    put_range(0, 4);
    ASSERT_TRUE(store_->flush(true));
    put_range(4, 8);
    ASSERT_TRUE(store_->flush(false));
    {
        store_test::ScopedFaults scoped(faults_);
        faults_.fail(FaultyFileIo::Op::Write, "*/immutable/unsynced", GetParam(), FaultyFileIo::always);
        store_.reset();
        EXPECT_EQ(faults_.injected(), 1);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "immutable" / "unsynced"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "immutable" / "durable"));
    store_ = open();
    expect_readable(*store_, 0, 8);
}

TEST_P(IoFailure, BucketWriteFailureKeepsTheOldFileAndIsRetried) {
    put_range(0, 4);
    ASSERT_TRUE(store_->flush(true));
    put_range(4, 6);
    {
        store_test::ScopedFaults scoped(faults_);
        faults_.fail(FaultyFileIo::Op::Write, "index_", GetParam());
        ASSERT_FALSE(store_->flush(true));
        EXPECT_FALSE(std::filesystem::exists(format_bucket_path(dir_.path() / "immutable", kGroup, 0).string() + ".tmp"));
    }
    EXPECT_EQ(store_->group(kGroup).dirty[0].load(), 1);
    ASSERT_TRUE(store_->flush(true));
    reopen_and_expect(0, 6);
}

TEST_P(IoFailure, BucketSyncAndRenameFailuresAreReportedAndRetried) {
    put_range(0, 4);
    ASSERT_TRUE(store_->flush(true));
    std::uint64_t stored = 4;
    for (auto op : {FaultyFileIo::Op::Sync, FaultyFileIo::Op::Rename}) {
        put_range(stored, stored + 2);
        stored += 2;
        {
            store_test::ScopedFaults scoped(faults_);
            faults_.fail(op, "index_", GetParam());
            ASSERT_FALSE(store_->flush(true));
        }
        ASSERT_TRUE(store_->flush(true));
    }
    reopen_and_expect(0, stored);
}

// The bucket files of a group are renamed into place and their directory synced once after
// the last: a failure of that one sync must fail the flush and leave every bucket it covered to
// be written again, or a crash could lose index entries a durable flush acknowledged.
TEST_P(IoFailure, GroupDirectorySyncFailureFailsTheFlushAndIsRetried) {
    put_range(0, 4);
    ASSERT_TRUE(store_->flush(true));
    put_range(4, 8);
    {
        store_test::ScopedFaults scoped(faults_);
        faults_.fail(FaultyFileIo::Op::Sync, "*/index/21", GetParam());
        ASSERT_FALSE(store_->flush(true));
        EXPECT_EQ(faults_.injected(), 1);
    }
    EXPECT_EQ(store_->group(kGroup).dirty[0].load(), 1);
    ASSERT_TRUE(store_->flush(true));
    EXPECT_EQ(store_->group(kGroup).unsynced[0].load(), 0);
    reopen_and_expect(0, 8);
}

std::uint64_t pack_bytes(const std::filesystem::path& store_root) {
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(store_root / "immutable" / "index")) {
        if (entry.is_regular_file() && entry.path().parent_path().filename() == "pack") total += entry.file_size();
    }
    return total;
}

// A flush that fails on a full disk after the payloads went to the pack files, and a close that
// follows. Payloads whose entries never reached a bucket file are given back, or the room they
// took would stay lost and every retry would take more; payloads that a bucket file on disk
// names (its rename went through before the flush failed) stay.
struct FailedFlushBeforeClose {
    const char* what;
    FaultyFileIo::Op op;
    const char* path_part;
    bool entries_on_disk;
};
const FailedFlushBeforeClose kFailedFlushesBeforeClose[] = {
    {"bucket file write", FaultyFileIo::Op::Write, "index_", false},
    {"bucket file sync", FaultyFileIo::Op::Sync, "index_", false},
    {"group folder sync after the rename", FaultyFileIo::Op::Sync, "*/index/21", true},
};

TEST_P(IoFailure, ClosingAfterAFailedFlushGivesBackOnlyPayloadsNoBucketFileNames) {
    std::uint64_t all_payloads = 0;
    for (std::uint64_t i = 0; i < 8; ++i) all_payloads += payload_of(i).size();
    for (const auto& tc : kFailedFlushesBeforeClose) {
        SCOPED_TRACE(tc.what);
        store_.reset();
        std::filesystem::remove_all(dir_.path() / "immutable");
        store_ = open();
        put_range(0, 4);
        ASSERT_TRUE(store_->flush(true));
        const std::uint64_t durable_bytes = pack_bytes(dir_.path());
        put_range(4, 8);
        ASSERT_EQ(pack_bytes(dir_.path()), all_payloads);
        {
            store_test::ScopedFaults scoped(faults_);
            faults_.fail(tc.op, tc.path_part, GetParam(), FaultyFileIo::always);
            ASSERT_FALSE(store_->flush(true));
            // The disk is still full when the process closes the store.
            store_.reset();
            faults_.clear();
        }
        store_ = open();
        if (tc.entries_on_disk) {
            EXPECT_EQ(pack_bytes(dir_.path()), all_payloads);
            expect_readable(*store_, 0, 8);
            continue;
        }
        EXPECT_EQ(pack_bytes(dir_.path()), durable_bytes);
        expect_readable(*store_, 0, 4);
        EXPECT_EQ(store_->exist(context_of(1), address_of(4), StoreMatch::MatchFull).value(), StoreMatch::MatchNone);
        // With room again the same puts take only the room they need.
        put_range(4, 8);
        ASSERT_TRUE(store_->flush(true));
        EXPECT_EQ(pack_bytes(dir_.path()), all_payloads);
        reopen_and_expect(0, 8);
    }
}

// Failures at each step of a level commit, and the bucket count a reopen finds afterwards
// (a pending marker on disk completes the change).
struct CommitFailure {
    FaultyFileIo::Op op;
    const char* path_part;
    std::uint32_t level_after_reopen;
};
const CommitFailure kCommitFailures[] = {
    {FaultyFileIo::Op::Write, "index_0", 1},       // a ".new" bucket file
    {FaultyFileIo::Op::Sync, "level.pending", 1},  // the pending marker
    {FaultyFileIo::Op::Rename, "*.new", 32},       // moving a ".new" file into place
    {FaultyFileIo::Op::Write, "level.tmp", 32},    // the final marker
};

TEST_P(IoFailure, FailedLevelCommitKeepsAConsistentIndexAndCompletesLater) {
    for (const auto& tc : kCommitFailures) {
        SCOPED_TRACE(tc.path_part);
        store_.reset();
        std::filesystem::remove_all(dir_.path() / "immutable");
        store_ = open();
        put_range(0, 8);
        ASSERT_TRUE(store_->flush(true));
        put_range(8, 40);  // more than 8 in one bucket: the group splits at the next flush
        auto group_dir = format_group_path(dir_.path() / "immutable", kGroup);
        {
            store_test::ScopedFaults scoped(faults_);
            faults_.fail(tc.op, tc.path_part, GetParam());
            ASSERT_FALSE(store_->flush(true));
            faults_.clear();
        }
        EXPECT_EQ(read_level_marker(group_dir).value(), 1u);
        EXPECT_EQ(store_->group(kGroup).disk.load().level, 1u);
        // The next flush of the same store completes the commit.
        ASSERT_TRUE(store_->flush(true));
        EXPECT_EQ(read_level_marker(group_dir).value(), 32u);
        reopen_and_expect(0, 40);
    }
}

TEST_P(IoFailure, CrashAfterAFailedLevelCommitReopensConsistently) {
    for (const auto& tc : kCommitFailures) {
        SCOPED_TRACE(tc.path_part);
        store_.reset();
        std::filesystem::remove_all(dir_.path() / "immutable");
        store_ = open();
        put_range(0, 8);
        ASSERT_TRUE(store_->flush(true));
        put_range(8, 40);
        {
            store_test::ScopedFaults scoped(faults_);
            faults_.fail(tc.op, tc.path_part, GetParam());
            ASSERT_FALSE(store_->flush(true));
            faults_.clear();
        }
        // The process goes away without another flush.
        store_.reset();
        store_ = open();
        EXPECT_EQ(store_->group(kGroup).fan_out.load(), tc.level_after_reopen);
        expect_readable(*store_, 0, tc.level_after_reopen == 32 ? 40 : 8);
    }
}

// While a split waits for its level commit, the background write must not put bucket files of
// the new count under their final names: the old count still on disk would read them.
TEST_P(IoFailure, BackgroundWriteLeavesAGroupWithAnUncommittedLevelAlone) {
    store_.reset();
    ImmutableStoreOptions options;
    options.flush_delay_secs = 0;
    options.bucket_capacity = 8;
    store_ = LocalImmutableStore::open(dir_.path(), options).value();
    put_range(0, 8);
    ASSERT_TRUE(store_->flush(true));
    put_range(8, 40);
    {
        store_test::ScopedFaults scoped(faults_);
        faults_.fail(FaultyFileIo::Op::Sync, "level.pending", GetParam());
        ASSERT_FALSE(store_->flush(true));
        faults_.clear();
    }
    ASSERT_EQ(store_->group(kGroup).fan_out.load(), 32u);
    ASSERT_EQ(store_->group(kGroup).disk.load().level, 1u);
    // A further put schedules the group's background write, due at once.
    ASSERT_TRUE(put(40));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The process goes away: the old level and its single bucket file are still in force.
    store_.reset();
    store_ = open();
    EXPECT_EQ(store_->group(kGroup).fan_out.load(), 1u);
    expect_readable(*store_, 0, 8);
}

// A store opened for reading opens its group files by their names in the store's folder; a
// seam that fails the opening of one of them still sees it by its whole path, and the read of
// that group fails instead of going round the fault.
TEST(ReadingStoreFaults, AFailedOpeningOfAGroupFileFailsTheRead) {
    const struct {
        const char* file;
        const char* path_part;
    } cases[] = {
        {"pending level marker", "*/index/21/level.pending"},
        {"level marker", "*/index/21/level"},
        {"bucket file", "*/index/21/index_00"},
        {"pack file", "*/index/21/pack/1"},
    };
    TempDir dir;
    {
        auto store = LocalImmutableStore::open(dir.path(), {});
        ASSERT_TRUE(store);
        auto payload = payload_of(1);
        ASSERT_TRUE(store.value()->put(context_of(1), address_of(1),
                                       Fragment{0, static_cast<std::uint32_t>(payload.size()), payload.size()},
                                       payload, false));
        ASSERT_TRUE(store.value()->flush(true));
    }
    ImmutableStoreOptions reading;
    reading.lazy_group_setup = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        FaultyFileIo faults;
        store_test::ScopedFaults scope(faults);
        faults.fail(FaultyFileIo::Op::Open, c.path_part, EIO, FaultyFileIo::always);
        auto store = LocalImmutableStore::open(dir.path(), reading);
        ASSERT_TRUE(store);
        auto got = store.value()->get(context_of(1), address_of(1), StoreMatch::MatchFull);
        EXPECT_FALSE(got);
        EXPECT_GT(faults.injected(), 0);
        faults.clear();
        // The fault gone, the same store reads the group.
        auto again = store.value()->get(context_of(1), address_of(1), StoreMatch::MatchFull);
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(again.value().second, payload_of(1));
    }
    // Without faults every file is found by its name in the folder.
    auto store = LocalImmutableStore::open(dir.path(), reading);
    ASSERT_TRUE(store);
    auto got = store.value()->get(context_of(1), address_of(1), StoreMatch::MatchFull);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got.value().second, payload_of(1));
}

// A slow pack sync (a busy disk): no bucket file takes its place before the payloads it names
// are synced, whether that sync ends well or not.
class SlowPackSync : public FileIo {
public:
    explicit SlowPackSync(int error) : error_(error) {}
    int fdatasync(int fd) override { return pack(fd) ? slow_sync(fd, false) : FileIo::fdatasync(fd); }
    int fsync(int fd) override { return pack(fd) ? slow_sync(fd, true) : FileIo::fsync(fd); }
    int rename(const char* from, const char* to) override {
        if (std::string(to).find("/index_") != std::string::npos && !pack_synced_.load()) early_renames_++;
        return FileIo::rename(from, to);
    }
    int early_renames() const { return early_renames_.load(); }

private:
    static bool pack(int fd) {
        char buf[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        return n > 0 && std::string(buf, static_cast<std::size_t>(n)).find("/pack/") != std::string::npos;
    }
    int slow_sync(int fd, bool full) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (error_) return -error_;
        const int r = full ? FileIo::fsync(fd) : FileIo::fdatasync(fd);
        pack_synced_ = true;
        return r;
    }
    int error_;
    std::atomic<bool> pack_synced_{false};
    std::atomic<int> early_renames_{0};
};

TEST(SlowPackSync, NoBucketFileTakesItsPlaceBeforeThePayloadsAreSynced) {
    for (int error : {0, EIO}) {
        SCOPED_TRACE(error);
        TempDir dir;
        ImmutableStoreOptions options;
        options.flush_delay_secs = 3600;
        auto opened = LocalImmutableStore::open(dir.path(), options);
        ASSERT_TRUE(opened);
        std::shared_ptr<LocalImmutableStore> store = std::move(opened).value();
        auto put = [&](std::uint64_t i) {
            auto payload = payload_of(i);
            return store->put(context_of(1), address_of(i),
                                      Fragment{0, static_cast<std::uint32_t>(payload.size()), payload.size()}, payload,
                                      false);
        };
        ASSERT_TRUE(put(0));
        // The first durable flush also syncs what earlier processes left; the one watched here
        // syncs only this process's payloads.
        ASSERT_TRUE(store->flush(true));
        for (std::uint64_t i = 1; i < 4; ++i) ASSERT_TRUE(put(i));
        const auto bucket = format_bucket_path(dir.path() / "immutable", kGroup, 0);
        const std::uintmax_t before = std::filesystem::file_size(bucket);
        SlowPackSync slow(error);
        {
            ScopedFileIo scoped(slow);
            EXPECT_EQ(static_cast<bool>(store->flush(true)), error == 0);
        }
        EXPECT_EQ(slow.early_renames(), 0);
        // The bucket file grows only once its new entries' payloads are durable.
        EXPECT_EQ(std::filesystem::file_size(bucket) > before, error == 0);
        store.reset();
        auto reopened = LocalImmutableStore::open(dir.path(), options);
        ASSERT_TRUE(reopened);
        for (std::uint64_t i = 0; i < (error == 0 ? 4u : 1u); ++i) {
            auto got = reopened.value()->get(context_of(1), address_of(i), StoreMatch::MatchFull);
            ASSERT_TRUE(got) << i;
            EXPECT_EQ(got.value().second, payload_of(i));
        }
    }
}

// The seam that remembers every path synced through it.
class SyncRecorder : public FileIo {
public:
    int open(const char* path, int flags, mode_t mode) override {
        const int fd = FileIo::open(path, flags, mode);
        std::lock_guard<std::mutex> guard(mutex_);
        if (fd >= 0) open_[fd] = std::filesystem::path(path).lexically_normal();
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
        if (r == 0 && open_.count(fd)) synced_.insert(open_[fd]);
        return r;
    }
    std::set<std::filesystem::path> synced() {
        std::lock_guard<std::mutex> guard(mutex_);
        return synced_;
    }

private:
    std::mutex mutex_;
    std::map<int, std::filesystem::path> open_;
    std::set<std::filesystem::path> synced_;
};

// A new repository's store tree is named only once it is durable, so every file and folder it
// holds must have been synced by the time the writing returns (the folder above is the
// caller's to sync).
TEST(NewStoreTree, EveryEntryItMakesIsSyncedBeforeItReturns) {
    TempDir dir;
    const std::filesystem::path tree = dir.path() / "tree";
    std::filesystem::create_directories(tree);
    SyncRecorder recorder;
    {
        ScopedFileIo scoped(recorder);
        ASSERT_FALSE(write_empty_store_tree(tree));
    }
    const auto synced = recorder.synced();
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
        entries.insert(entry.path().lexically_relative(tree).generic_string());
        EXPECT_TRUE(synced.count(entry.path().lexically_normal())) << entry.path() << " was not synced";
    }
    // The stores' own folders and files; their groups get folders when first written.
    EXPECT_EQ(entries, (std::set<std::string>{"immutable", "immutable/durable", "mutable", "mutable/version"}));
}

}  // namespace
