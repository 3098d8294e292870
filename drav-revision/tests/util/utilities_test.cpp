// The retry pacer, the millisecond clock, display decoding of text, and directory listings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "drav_base/runtime/runtime.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/directory.h"
#include "drav_revision/util/fs/scan_listing.h"
#include "drav_revision/util/time/retry.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_test/temp_dir.h"

namespace {

using namespace drav_revision::util;
namespace rt = drav_base::runtime;

TEST(Retry, DelaysDoubleUpToTheCapAndEnd) {
    time::Retry none{2, 500, 0, 0, 0.1f};
    EXPECT_FALSE(rt::block_on(none.wait()));

    // Without jitter the waits are exactly the base delays: 1, 2, 4, 4, 4 ms here.
    time::Retry exact{1, 4, 0, 5, 0.0f};
    std::vector<std::uint64_t> delays;
    for (;;) {
        const std::uint64_t next = exact.next_sleep_ms(0.5f);
        if (!rt::block_on(exact.wait())) break;
        delays.push_back(next);
    }
    EXPECT_EQ(delays, (std::vector<std::uint64_t>{1, 2, 4, 4, 4}));
    EXPECT_EQ(exact.attempt, 5u);

    time::Retry capped{400, 500, 0, 3, 0.0f};
    EXPECT_EQ(capped.next_sleep_ms(0.9f), 400u);

    time::Retry jittered{100000, 100000, 0, 50, 1.0f};
    for (float r : {0.0f, 0.5f, 0.999f}) {
        EXPECT_GE(jittered.next_sleep_ms(r), 100000u);
        EXPECT_LE(jittered.next_sleep_ms(r), 100100u);  // the jitter is capped at 100 ms
    }
}

// Whether `handle` finishes within `limit` (a bound for a stuck runtime, not a speed goal).
template <class Handle>
bool finishes_within(const Handle& handle, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!handle.is_finished()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The wait suspends only its task: a runtime with one worker runs the next task meanwhile.
TEST(Retry, WaitingLeavesTheRuntimeWorking) {
    auto runtime = rt::Runtime::create(rt::Runtime::Settings{1, 2});
    auto waiting = runtime->spawn([]() -> rt::Task<bool> {
        time::Retry retry{60000, 60000, 0, 1, 0.0f};
        co_return co_await retry.wait();
    }());
    auto other = runtime->spawn([]() -> rt::Task<int> { co_return 1; }());
    EXPECT_TRUE(finishes_within(other, std::chrono::seconds(10)));
    EXPECT_FALSE(waiting.is_finished());
    waiting.abort();
    runtime->shutdown_timeout(std::chrono::seconds(5));
}

// File work of a task that a blocking call drives runs on that call's own thread, which waits
// for it anyway; a task on the runtime's workers hands it to the blocking pool, so that no
// worker blocks. Either way a body that throws yields the failure value.
TEST(BlockingWork, RunsOnTheBlockingCallsThreadElseOnThePool) {
    using drav_revision::util::fs::on_blocking_pool;
    using Id = std::thread::id;
    const Id caller = std::this_thread::get_id();
    auto here = [] { return std::this_thread::get_id(); };
    auto throws = []() -> int { throw std::runtime_error("the body failed"); };
    EXPECT_EQ(rt::block_on(on_blocking_pool(here, Id())), caller);
    EXPECT_EQ(rt::block_on(on_blocking_pool(throws, -1)), -1);

    auto on_worker = [](auto body, auto fails) -> rt::Task<std::tuple<Id, Id, int>> {
        const Id worker = std::this_thread::get_id();
        const Id ran = co_await on_blocking_pool(body, Id());
        const int failed = co_await on_blocking_pool(fails, -1);
        co_return std::tuple<Id, Id, int>{worker, ran, failed};
    };
    const auto [worker, ran, failed] = rt::block_on(rt::spawn(on_worker(here, throws)));
    EXPECT_NE(worker, caller);
    EXPECT_NE(ran, caller);
    EXPECT_NE(ran, worker);
    EXPECT_NE(ran, Id());
    EXPECT_EQ(failed, -1);
}

TEST(Timestamp, MillisecondsSinceTheEpoch) {
    auto expected = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    EXPECT_NEAR(static_cast<double>(time::timestamp()), static_cast<double>(expected), 1000.0);
}

TEST(DisplayText, ByteOrderMarksAndInvalidSequences) {
    struct Case {
        std::vector<std::uint8_t> in;
        std::string out;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {{0xFF, 0xFE, 0x41, 0x00, 0x42}, "A"},
        {{0xFE, 0xFF, 0x00, 0x41}, "A"},
        {{0xEF, 0xBB, 0xBF, 0x41}, "A"},
        {{0xEF, 0xBB}, fffd},
        {{0xFE}, fffd},
        {{0xFE, 0xFF, 0xD8, 0x00, 0x00, 0x41}, fffd + "A"},
        {{0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},
        {{'o', 'k'}, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(encoding::decode_text_for_display(c.in), c.out);
}

// Each sequence is placed at every offset of a run of ASCII text, so that it starts, ends and
// straddles the eight-byte steps in which ASCII is skipped, and also ends the text.
TEST(DisplayText, SequencesAnywhereInAsciiTextAreKeptOrReplacedWhole) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string shown;  // what the sequence becomes
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"two bytes", {0xC3, 0xA9}, "\xC3\xA9"},
        {"three bytes", {0xE2, 0x82, 0xAC}, "\xE2\x82\xAC"},
        {"four bytes", {0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
        {"lone continuation", {0x80}, fffd},
        {"byte never used", {0xFF}, fffd},
        {"overlong lead", {0xC0, 0xAF}, fffd + fffd},
        {"three bytes cut short", {0xE2, 0x82}, fffd},
        {"four bytes cut short", {0xF0, 0x9F, 0x98}, fffd},
        {"surrogate", {0xED, 0xA0, 0x80}, fffd + fffd + fffd},
        {"above the last code point", {0xF4, 0x90, 0x80, 0x80}, fffd + fffd + fffd + fffd},
    };
    for (const auto& c : cases) {
        const bool valid = c.shown.find(fffd) == std::string::npos;
        for (std::size_t before = 0; before <= 17; ++before) {
            for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{9}}) {
                SCOPED_TRACE(c.name + " after " + std::to_string(before) + " bytes, before " + std::to_string(after));
                std::vector<std::uint8_t> text(before, 'a');
                text.insert(text.end(), c.bytes.begin(), c.bytes.end());
                text.insert(text.end(), after, 'z');
                const std::string expected = std::string(before, 'a') + c.shown + std::string(after, 'z');
                EXPECT_EQ(encoding::decode_utf8_lossy(text), expected);
                EXPECT_EQ(encoding::is_valid_utf8(text), valid);
            }
        }
    }
}

}  // namespace

namespace listing {

namespace fs = std::filesystem;
namespace rt = drav_base::runtime;
using drav_revision::util::fs::DirectoryEntry;

rt::Task<std::vector<DirectoryEntry>> drain(rt::Receiver<DirectoryEntry> receiver) {
    std::vector<DirectoryEntry> entries;
    while (auto entry = co_await receiver.recv()) entries.push_back(std::move(*entry));
    co_return entries;
}

TEST(DirectoryListing, EntriesWithTheirOwnMetadataAndNameHashes) {
    const drav_test::TempDir temp("drav-listing");
    const fs::path& dir = temp.path();
    fs::create_directories(dir / "Sub");
    std::ofstream(dir / "file.txt") << "x";
    std::ofstream(dir / std::string("bad\xff")) << "y";
    fs::create_directory_symlink(dir / "Sub", dir / "link");

    auto entries = rt::block_on(drain(drav_revision::util::fs::list_directory(dir)));
    std::map<std::string, DirectoryEntry> by_name;
    for (auto& e : entries) by_name[e.name] = e;
    ASSERT_EQ(by_name.size(), 4u);
    EXPECT_TRUE(S_ISDIR(by_name["Sub"].metadata.st_mode));
    EXPECT_TRUE(S_ISLNK(by_name["link"].metadata.st_mode));  // never followed
    EXPECT_TRUE(by_name.count("bad\xEF\xBF\xBD"));
    EXPECT_EQ(by_name["Sub"].name_hash, drav_storage::hash::hash_string("sub"));

    EXPECT_TRUE(rt::block_on(drain(drav_revision::util::fs::list_directory(dir / "missing"))).empty());

    EXPECT_FALSE(rt::block_on(drav_revision::util::fs::unify_name_case_rename(dir / "Sub", dir / "SUB")));
    EXPECT_TRUE(fs::is_directory(dir / "SUB"));
    auto failed = rt::block_on(drav_revision::util::fs::unify_name_case_rename_message(dir / "none", dir / "NONE"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().rfind("Unable to rename file system path " + (dir / "none").string() + " to " +
                                       (dir / "NONE").string() + ": ",
                                   0),
              0u);
}


// A folder listed by name has its names examined in parts on the blocking pool, and the parts
// work on the listing and the settling function the examination holds. A task cancelled while
// a part runs must not end before the part has let go of them: its frame, and with it what the
// part still reads and writes, is gone once it ends.
TEST(DirectoryListing, ACancelledExaminationInPartsEndsOnlyOnceItsPartsAreDone) {
    const drav_test::TempDir temp("drav-listing");
    const fs::path& dir = temp.path();
    for (std::size_t i = 0; i < drav_revision::util::fs::DirectoryListing::kListedByName; ++i)
        std::ofstream(dir / ("f" + std::to_string(i))) << "x";
    drav_revision::util::fs::DirectoryListing listing =
        drav_revision::util::fs::list_scan_directory(dir, std::nullopt);
    ASSERT_TRUE(listing.by_name());

    std::atomic<bool> entered{false}, release{false}, returned{false};
    drav_revision::util::fs::SettleNames settle = [&](std::span<const DirectoryEntry> found) {
        entered = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        returned = true;
        return std::vector<std::uint32_t>(found.size(), 0);
    };
    std::vector<std::uint32_t> settled;
    auto examining = rt::runtime()->spawn(drav_revision::util::fs::examine_in_parts(listing, settle, settled));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!entered && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(entered);

    examining.abort();
    // Time for a worker to take the cancelled task and destroy its frame.
    const auto settle_time = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!examining.is_finished() && std::chrono::steady_clock::now() < settle_time)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool ended_before_its_part = examining.is_finished() && !returned;
    release = true;
    while (!examining.is_finished() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(ended_before_its_part);
    EXPECT_TRUE(examining.is_finished());
    EXPECT_THROW(examining.get(), rt::TaskCancelled);
}

}  // namespace listing
