// The pack store: payloads appended back to back in numbered pack files, resumed from what is
// on disk, sealed, truncated and synced.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/pack_store.h"
#include "fault_injection.h"
#include "store_test_support.h"

using namespace drav_storage;
using namespace drav_storage::local;
using store_test::TempDir;

namespace {

SharedBytes bytes_of(std::size_t n, std::uint64_t seed) { return SharedBytes(store_test::pattern_bytes(n, seed)); }

void make_file(const std::filesystem::path& path, std::uint64_t size = 0) {
    std::filesystem::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: takes no disk space
    ::close(fd);
}

class PackStoreKinds : public ::testing::TestWithParam<bool> {
protected:
    std::optional<std::filesystem::path> location() const {
        return GetParam() ? std::optional<std::filesystem::path>(dir_.path()) : std::nullopt;
    }
    TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(DirectoryAndMemory, PackStoreKinds, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnDisk" : "InMemory"; });

TEST_P(PackStoreKinds, PayloadsGoBackToBackAndReadBack) {
    PackStore store(location(), 1);
    auto a = bytes_of(1000, 1), b = bytes_of(333, 2);
    auto la = store.store(a).value();
    auto lb = store.store(b).value();
    EXPECT_EQ(la.pack_file, 1u);
    EXPECT_EQ(la.pack_offset, 0u);
    EXPECT_EQ(lb.pack_offset, 1000u);
    EXPECT_EQ(store.load(lb.pack_file, lb.pack_offset, 333).value(), b);
    EXPECT_EQ(store.load(la.pack_file, la.pack_offset, 1000).value(), a);
    EXPECT_EQ(store.total_size().value(), 1333u);
    if (GetParam()) {
        EXPECT_EQ(std::filesystem::file_size(dir_.path() / "pack" / "1"), 1333u);
    }
}

TEST_P(PackStoreKinds, Refusals) {
    PackStore store(location(), 1);
    EXPECT_EQ(store.store(SharedBytes()).error().display(), "Failed to store invalid zero sized buffer");
    // A zero length reads as empty without looking at any pack file.
    EXPECT_TRUE(store.load(0, 0, 0).value().empty());
    EXPECT_TRUE(store.load(77, 5, 0).value().empty());
    EXPECT_EQ(store.load(0, 0, 5).error().display(), "Invalid packfile");
    EXPECT_EQ(store.load(9, 0, 5).error().display(), "Invalid packfile");
    auto l = store.store(bytes_of(10, 3)).value();
    auto past_end = store.load(l.pack_file, 5, 10);
    ASSERT_FALSE(past_end);
    EXPECT_NE(past_end.error().display().find(GetParam() ? "Failed reading from packstore file"
                                                         : "Failed reading from packstore buffer, boundary violation"),
              std::string::npos);
    if (!GetParam()) {
        EXPECT_EQ(store.seal(1).error().display(), "No more packfiles");
        EXPECT_EQ(store.truncate(1).error().display(), "No more packfiles");
    }
}

TEST(PackStore, ResumeFillsGapsAndIgnoresWhatIsNotAPackFile) {
    TempDir dir;
    auto pack = dir.path() / "pack";
    for (const char* name : {"1", "2", "5", "0", "abc", "+7", "1x"}) make_file(pack / name, 3);
    std::filesystem::create_directories(pack / "9");
    PackStore store(dir.path(), 1);
    ASSERT_TRUE(store.resume());
    EXPECT_EQ(store.pack_file_count(), 7u);  // "+7" counts as 7; 3, 4, 6 and 7 are created
    for (int id : {3, 4, 6, 7}) EXPECT_TRUE(std::filesystem::exists(pack / std::to_string(id))) << id;
    EXPECT_EQ(store.writable_ids().size(), 7u);
    // New payloads go after what is there.
    auto l = store.store(bytes_of(4, 9)).value();
    EXPECT_EQ(l.pack_offset, l.pack_file == 1 || l.pack_file == 2 || l.pack_file == 5 ? 3u : 0u);
}

// A pack store that is only read (never resumed) reads a pack file it reads often from a
// mapping: every payload reads back whole in any order, and once the file is shortened behind
// its back a payload in the lost part fails to read instead of reading as zeros.
TEST(PackStore, ManyReadsBeforeResumingReadBackWholeAndNoticeAShortenedFile) {
    TempDir dir;
    std::vector<std::pair<PackLocation, SharedBytes>> stored;
    {
        PackStore writer(dir.path(), 1);
        for (std::size_t i = 0; i < 40; ++i) {
            auto payload = bytes_of(100 + 37 * i, i);
            auto at = writer.store(payload);
            ASSERT_TRUE(at);
            stored.emplace_back(at.value(), payload);
        }
        ASSERT_TRUE(writer.flush_all(true));
    }
    PackStore reader(dir.path(), 1);
    for (int round = 0; round < 2; ++round) {
        for (std::size_t k = 0; k < stored.size(); ++k) {
            // Every seventh payload, round the list: far apart and in no order.
            const auto& [at, payload] = stored[(k * 7 + static_cast<std::size_t>(round)) % stored.size()];
            auto got = reader.load(at.pack_file, at.pack_offset, static_cast<std::uint32_t>(payload.size()));
            ASSERT_TRUE(got) << k << ": " << got.error().display();
            EXPECT_EQ(got.value(), payload) << k;
        }
    }
    const auto& [last, last_payload] = stored.back();
    ASSERT_EQ(::truncate((dir.path() / "pack" / "1").c_str(), 4096), 0);
    auto lost = reader.load(last.pack_file, last.pack_offset, static_cast<std::uint32_t>(last_payload.size()));
    ASSERT_FALSE(lost);
    EXPECT_NE(lost.error().display().find("Failed reading from packstore file"), std::string::npos)
        << lost.error().display();
}

TEST(PackStore, AFileReachingThreeGibibytesIsFull) {
    for (std::uint64_t below : {std::uint64_t(10), std::uint64_t(11)}) {
        TempDir dir;
        make_file(dir.path() / "pack" / "1", PackStore::full_size - below);
        PackStore store(dir.path(), 1);
        auto l = store.store(bytes_of(10, 1)).value();
        EXPECT_EQ(l.pack_file, 1u);
        auto next = store.store(bytes_of(10, 2)).value();
        // Exactly 3 GiB makes the file full and the next payload opens pack file 2.
        EXPECT_EQ(next.pack_file, below == 10 ? 2u : 1u);
    }
}

TEST(PackStore, SealAndTruncate) {
    TempDir dir;
    PackStore store(dir.path(), 1);
    auto first = store.store(bytes_of(50, 1)).value();
    ASSERT_EQ(store.seal(first.pack_file).value(), 50u);
    auto second = store.store(bytes_of(20, 2)).value();
    EXPECT_EQ(second.pack_file, 2u);
    EXPECT_EQ(store.truncate(2).error().display(), "Cannot truncate a writeable packfile");
    // Emptying pack file 1 makes it writable again.
    ASSERT_TRUE(store.truncate(1));
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "pack" / "1"), 0u);
    EXPECT_EQ(store.writable_ids(), (std::vector<std::uint32_t>{2, 1}));
    // The newest pack file is discarded once sealed, when more than the target exist.
    ASSERT_TRUE(store.seal(2));
    ASSERT_TRUE(store.truncate(2));
    EXPECT_EQ(store.pack_file_count(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "pack" / "2"));
}

TEST(PackStore, ObliterateZeroesOnlyThatPayload) {
    TempDir dir;
    PackStore store(dir.path(), 1);
    auto a = bytes_of(64, 1), b = bytes_of(64, 2);
    auto la = store.store(a).value();
    auto lb = store.store(b).value();
    ASSERT_TRUE(store.obliterate(la.pack_file, la.pack_offset, 64));
    EXPECT_EQ(store.load(la.pack_file, la.pack_offset, 64).value(), SharedBytes(std::vector<std::uint8_t>(64, 0)));
    EXPECT_EQ(store.load(lb.pack_file, lb.pack_offset, 64).value(), b);
    EXPECT_EQ(store.total_size().value(), 128u);
}

// Offsets and sizes come from bucket files; a damaged one must neither read past the pack file
// (nor allocate for it) nor write zeros past its end.
TEST_P(PackStoreKinds, RangesBeyondThePackFileAreRefused) {
    PackStore store(location(), 1);
    auto a = bytes_of(64, 1), b = bytes_of(64, 2);
    auto la = store.store(a).value();
    ASSERT_TRUE(store.store(b));
    struct Case {
        std::uint32_t offset;
        std::uint32_t size;
    };
    for (const Case& c : {Case{0, 129}, Case{100, 64}, Case{0, 0xFFFFFFFF}, Case{0xFFFFFF00, 64}}) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
        EXPECT_FALSE(store.load(la.pack_file, c.offset, c.size));
        auto zeroed = store.obliterate(la.pack_file, c.offset, c.size);
        ASSERT_FALSE(zeroed);
        EXPECT_NE(zeroed.error().display().find("Failed writing to packstore file"), std::string::npos)
            << zeroed.error().display();
    }
    EXPECT_EQ(store.total_size().value(), 128u);
    if (GetParam()) {
        EXPECT_EQ(std::filesystem::file_size(dir_.path() / "pack" / "1"), 128u);
    }
    EXPECT_EQ(store.load(la.pack_file, 0, 64).value(), a);
    EXPECT_EQ(store.load(la.pack_file, 64, 64).value(), b);
}

// A pack store that is only read learns a pack file's size when a read needs it: ranges past
// the end are refused with the file's size named, whether the file's first read is one of them
// or lies inside it, and whether the file is read or mapped by then; ranges inside read back.
TEST(PackStore, ReadsBeforeResumingRefuseRangesPastTheEndAsTheSizeWouldHave) {
    TempDir dir;
    auto a = bytes_of(64, 1), b = bytes_of(64, 2);
    {
        PackStore writer(dir.path(), 1);
        ASSERT_TRUE(writer.store(a));
        ASSERT_TRUE(writer.store(b));
        ASSERT_TRUE(writer.flush_all(true));
    }
    struct Case {
        std::uint32_t offset;
        std::uint32_t size;
        const SharedBytes* payload;  // nothing: refused
    };
    const Case cases[] = {{0, 129, nullptr},     {100, 64, nullptr}, {128, 1, nullptr},
                          {0, 0xFFFFFFFF, nullptr}, {0xFFFFFF00, 64, nullptr}, {0, 64, &a},
                          {64, 64, &b},           {127, 2, nullptr}};
    for (bool inside_first : {false, true}) {
        PackStore reader(dir.path(), 1);
        if (inside_first) {
            ASSERT_EQ(reader.load(1, 64, 64).value(), b);
        }
        // Three rounds: the later ones read from the mapping.
        for (int round = 0; round < 3; ++round) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::to_string(inside_first) + " round " + std::to_string(round) + ": " +
                             std::to_string(c.offset) + "+" + std::to_string(c.size));
                auto got = reader.load(1, c.offset, c.size);
                if (c.payload) {
                    ASSERT_TRUE(got) << got.error().display();
                    EXPECT_EQ(got.value(), *c.payload);
                } else {
                    ASSERT_FALSE(got);
                    const std::string named = "lie beyond the end of packfile " + (dir.path() / "pack" / "1").string() + " (128 bytes)";
                    EXPECT_NE(got.error().display().find(named), std::string::npos)
                        << got.error().display();
                }
            }
        }
    }
}

// With the index's highest pack file known, a file numbered past a gap and past that number is
// a stray: left alone, not a reason to create every number up to it. The numbering takes it in
// as it is once it gets there.
TEST(PackStore, StrayFilesPastTheNamedPackFilesAreLeftAlone) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> files;
        std::uint32_t named;
        std::size_t resumed;  // pack files in the list after resume
    };
    const Case cases[] = {
        {"far stray", {1, 200000}, 1, 1},
        {"gap the index names", {1, 2, 5}, 5, 5},
        {"near stray", {1, 3}, 1, 1},
        {"no gap", {1, 2, 3}, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto pack = dir.path() / "pack";
        std::filesystem::create_directories(pack);
        for (std::uint32_t id : c.files) std::ofstream(pack / std::to_string(id), std::ios::binary) << "abc";
        PackStore store(dir.path(), 1);
        store.set_named_probe([&] { return c.named; });
        ASSERT_TRUE(store.resume());
        EXPECT_EQ(store.pack_file_count(), c.resumed);
        const auto on_disk = std::distance(std::filesystem::directory_iterator(pack), {});
        EXPECT_EQ(static_cast<std::size_t>(on_disk), std::max(c.files.size(), c.resumed));
        for (std::uint32_t id : c.files) {
            EXPECT_EQ(std::filesystem::file_size(pack / std::to_string(id)), 3u) << id;
        }
    }
    // Reaching a stray's number, the store continues in that file after its bytes.
    TempDir dir;
    auto pack = dir.path() / "pack";
    std::filesystem::create_directories(pack);
    for (const char* id : {"1", "3"}) std::ofstream(pack / id, std::ios::binary) << "abc";
    PackStore store(dir.path(), 1);
    store.set_named_probe([] { return 1u; });
    ASSERT_TRUE(store.seal(1));
    EXPECT_EQ(store.store(bytes_of(5, 1)).value().pack_file, 2u);
    ASSERT_TRUE(store.seal(2));
    auto l = store.store(bytes_of(5, 2)).value();
    EXPECT_EQ(l.pack_file, 3u);
    EXPECT_EQ(l.pack_offset, 3u);
    EXPECT_EQ(std::filesystem::file_size(pack / "3"), 8u);
}

TEST(PackStore, DurableFlushReportsASyncFailureAndRetriesIt) {
    TempDir dir;
    PackStore store(dir.path(), 1);
    ASSERT_TRUE(store.store(bytes_of(64, 1)));
    store_test::FaultyFileIo faults;
    store_test::ScopedFaults scoped(faults);
    // A non-durable flush does not count as a sync.
    ASSERT_TRUE(store.flush(1, false));
    faults.fail(store_test::FaultyFileIo::Op::Sync, "/pack/", EIO);
    EXPECT_FALSE(store.flush(1, true));
    faults.fail(store_test::FaultyFileIo::Op::Sync, "/pack/", EIO);
    EXPECT_FALSE(store.flush_all(true));
    EXPECT_EQ(faults.injected(), 2);
    // Still unsynced: the next durable flush syncs it.
    EXPECT_TRUE(store.flush(1, true));
    EXPECT_EQ(store.flush(0, true).error().display(), "Invalid packfile");
}

TEST(PackStore, RefillNeverTruncatesAFileTheListDidNotReach) {
    TempDir dir;
    auto pack = dir.path() / "pack";
    make_file(pack / "1", PackStore::full_size);  // full
    {
        std::ofstream out(pack / "2", std::ios::binary);
        out << "payloads of pack file 2";
    }
    PackStore store(dir.path(), 1);
    {
        // Opening file 2 fails, so the resume stops after pack file 1.
        store_test::FaultyFileIo faults;
        store_test::ScopedFaults scoped(faults);
        faults.fail(store_test::FaultyFileIo::Op::Open, "pack/2", EIO);
        EXPECT_FALSE(store.resume());
    }
    // Another attempt must not create pack file 2 over the existing one.
    ASSERT_TRUE(store.resume());
    auto r = store.store(bytes_of(10, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "No more packfiles");
    EXPECT_EQ(std::filesystem::file_size(pack / "2"), 23u);
}

}  // namespace

// A pack file opened ahead of the reads of a store that is only read serves them as one opened
// by the first read would: every payload reads back whole, a pack file that cannot be opened
// ahead is still read (or refused) by the read that needs it, and a store resumed afterwards
// takes new payloads.
TEST(PackStore, PackFilesOpenedAheadServeTheReadsAsOpenedOnDemand) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> ahead;  // the ids opened ahead, in order
        bool shorten_before_read;          // the pack file loses its last payload after the opening
    };
    const std::vector<Case> cases = {
        {"nothing ahead", {}, false},
        {"the file ahead", {1}, false},
        {"twice, and a missing file", {1, 7, 1}, false},
        {"ahead, then shortened", {1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::uint8_t group = 0x2a;
        const auto group_dir = format_group_path(dir.path(), group);
        std::vector<std::pair<PackLocation, SharedBytes>> stored;
        {
            std::filesystem::create_directories(group_dir);
            PackStore writer(group_dir, 1);
            for (std::size_t i = 0; i < 12; ++i) {
                auto payload = bytes_of(200 + 51 * i, i);
                auto at = writer.store(payload);
                ASSERT_TRUE(at);
                stored.emplace_back(at.value(), payload);
            }
            ASSERT_TRUE(writer.flush_all(true));
        }
        const Folder index(dir.path() / "index");
        PackStore reader(group_dir, 1);
        reader.set_index_folder(index, group);
        for (std::uint32_t id : c.ahead) reader.open_ahead(id);
        if (c.shorten_before_read) {
            ASSERT_EQ(::truncate((group_dir / "pack" / "1").c_str(), stored.back().first.pack_offset), 0);
        }
        for (std::size_t k = 0; k < stored.size(); ++k) {
            const auto& [at, payload] = stored[(k * 5) % stored.size()];
            auto got = reader.load(at.pack_file, at.pack_offset, static_cast<std::uint32_t>(payload.size()));
            if (c.shorten_before_read && at.pack_offset == stored.back().first.pack_offset) {
                ASSERT_FALSE(got) << k;
                EXPECT_NE(got.error().display().find("Failed reading from packstore file"), std::string::npos)
                    << got.error().display();
                continue;
            }
            ASSERT_TRUE(got) << k << ": " << got.error().display();
            EXPECT_EQ(got.value(), payload) << k;
        }
        EXPECT_EQ(reader.load(7, 0, 5).error().display(), "Invalid packfile");
        ASSERT_TRUE(reader.resume());
        auto more = bytes_of(64, 99);
        auto at = reader.store(more);
        ASSERT_TRUE(at);
        EXPECT_EQ(reader.load(at.value().pack_file, at.value().pack_offset, 64).value(), more);
    }
}
