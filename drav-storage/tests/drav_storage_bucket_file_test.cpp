// Bucket files and level markers on disk: paths, routing, the file images, what a reader does
// with damaged or foreign files, and the recovery of an interrupted level change.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/immutable_bucket.h"
#include "fault_injection.h"
#include "log_capture.h"
#include "store_test_support.h"

using namespace drav_storage;
using namespace drav_storage::local;
using store_test::TempDir;

namespace {

// Creates the missing parent folders, so a test can place a file deep in a store that does not
// exist yet. An existing file is replaced.
void write_raw(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Builds the 16-byte file header: the version at byte 0, the entry count at byte 8, the rest zero.
// The count is not tied to any entries, so tests can make it lie.
std::vector<std::uint8_t> header(std::uint32_t version, std::uint32_t count) {
    std::vector<std::uint8_t> bytes(16, 0);
    std::memcpy(bytes.data(), &version, 4);
    std::memcpy(bytes.data() + 8, &count, 4);
    return bytes;
}

// Fills a bucket with entries inserted in descending key order.
void fill(ImmutableStoreBucket& bucket, int entries) {
    // The test runs before the decrement, so 40 entries give `i` from 39 down to 0. Descending
    // insertion makes the sorted index differ from the order of insertion, which an ascending fill
    // would hide.
    for (int i = entries; i-- > 0;) {
        // The pack offset and the access time depend on `i`, so a mixed-up pair of entries shows
        // in a byte comparison.
        ImmutableData data{0x2, 10, 20, static_cast<std::uint32_t>(i * 10), 1, 1700000000u + i};
        insert_sorted(bucket, make_entry(store_test::address_with(1, 2, i), store_test::context_of(3), data));
    }
}

// Group and bucket are both written as two lower-case hexadecimal digits, with a leading zero
// where needed: bucket 5 becomes `index_05`.
TEST(BucketLayout, PathsAndRouting) {
    EXPECT_EQ(format_bucket_path("/R", 0x00, 0x00), std::filesystem::path("/R/index/00/index_00"));
    EXPECT_EQ(format_bucket_path("/R", 0xff, 0x0a), std::filesystem::path("/R/index/ff/index_0a"));
    EXPECT_EQ(format_bucket_path("/R", 0xa3, 5), std::filesystem::path("/R/index/a3/index_05"));
    struct Case {
        std::uint64_t fan_out;
        std::size_t bucket;
    } cases[] = {{1, 0}, {32, 22}, {64, 45}, {128, 91}, {256, 0xb7}};
    // Routing scales the byte to the fan-out, rounding down: 0xb7 is 183, so 32 buckets give 183 *
    // 32 / 256 = 22 and 128 give 91. A fan-out of 1 sends everything to bucket 0, and 256 keeps
    // the byte itself.
    for (const auto& tc : cases) EXPECT_EQ(route_bucket(0xb7, tc.fan_out), tc.bucket) << tc.fan_out;
}

// The names a store opens relative to its index folder are those paths' last parts, for every
// group; a file name longer than the room is cut rather than written past it.
TEST(BucketLayout, NamesInTheIndexFolderAreThePathsTails) {
    const std::filesystem::path index = std::filesystem::path("/R") / "index";
    for (unsigned g = 0; g < 256; ++g) {
        const auto group = static_cast<std::uint8_t>(g);
        // Group and bucket always differ here, since they add up to the odd number 255, so swapped
        // arguments cannot go unnoticed.
        const auto bucket = static_cast<std::uint8_t>(255 - g);
        EXPECT_EQ(index / group_folder_name(group).c_str(), format_group_path("/R", group)) << g;
        EXPECT_EQ(index / bucket_file_name(group, bucket).c_str(), format_bucket_path("/R", group, bucket)) << g;
        EXPECT_EQ(index / group_file_name(group, "level.pending").c_str(), format_group_path("/R", group) / "level.pending")
            << g;
    }
    const std::string long_name(100, 'x');
    const GroupFileName cut = group_file_name(0x3a, long_name.c_str());
    // Four bytes of the room are not available to the name: three for `3a/` and one for the
    // terminating zero. The 100 characters have to exceed what remains for the cut to happen.
    EXPECT_EQ(std::string(cut.c_str()), "3a/" + std::string(sizeof cut.text - 4, 'x'));
}

// The groups an index folder holds are the entries named by two lower-case hexadecimal digits,
// of any kind; a missing folder holds none, and a path that cannot be listed gives no answer.
TEST(BucketLayout, ListedGroupsAreTheEntriesNamedByTwoDigits) {
    TempDir dir;
    const std::filesystem::path index = dir.path() / "index";
    // A folder that does not exist gives an engaged, empty set, which is a different answer from
    // the `nullopt` expected below.
    EXPECT_EQ(listed_groups(index), std::bitset<256>());
    // The last four names must be skipped: an upper-case digit, letters that are not hexadecimal,
    // and names too long or too short.
    for (const char* name : {"00", "3a", "ff", "3A", "xy", "abc", "a"}) std::filesystem::create_directories(index / name);
    // A plain file with a valid name still counts as a group.
    std::ofstream(index / "7c") << "a file";
    std::ofstream(index / "level") << "";
    std::bitset<256> expected;
    for (unsigned g : {0x00u, 0x3au, 0x7cu, 0xffu}) expected.set(g);
    EXPECT_EQ(listed_groups(index), expected);
    // `level` is a file, so it cannot be listed. The caller must be able to tell this from a
    // folder without groups.
    EXPECT_EQ(listed_groups(index / "level"), std::nullopt);
}

TEST(BucketFile, WrittenImageReadsBackInKeyOrder) {
    TempDir dir;
    ImmutableStoreBucket bucket;
    fill(bucket, 40);
    std::atomic<std::uint8_t> dirty{1};
    auto path = dir.path() / "index_00";
    ASSERT_TRUE(serialize_files(bucket, 5, path, true, dirty));
    // Each entry takes 100 bytes, 4 for its index slot and 96 for its record, so 40 entries after
    // the header make 4016 bytes.
    EXPECT_EQ(std::filesystem::file_size(path), 16u + 40 * 100);
    // The image is written under a temporary name and renamed, so nothing may be left under that
    // name after success.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "index_00.tmp"));
    auto read = deserialize_files(path).value();
    ASSERT_EQ(read.entries.size(), 40u);
    EXPECT_EQ(read.index, bucket.index);
    // Key order lives in `index` alone; the records themselves stay in the order they were
    // inserted, as the comparison of raw bytes below confirms.
    for (std::size_t i = 1; i < read.index.size(); ++i) {
        EXPECT_LT(compare_entry_keys(read.entries[read.index[i - 1]], read.entries[read.index[i]]), 0);
    }
    EXPECT_EQ(std::memcmp(read.entries.data(), bucket.entries.data(), 40 * 96), 0);
    EXPECT_FALSE(read.below_version_4);
}

TEST(BucketFile, DamagedAndForeignFiles) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool error;      // the load fails
        bool removed;    // the file is reset as corrupt
        bool warned;
    };
    // Extends the bytes with zeros to the given file size, which is what the loader holds against
    // the count in the header.
    auto padded = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size, 0);
        return bytes;
    };
    // The sizes follow from 16 + 100 = 116 bytes for one entry. At 115 no entry fits, and the file
    // loads as empty and stays, although its header claims one. At 116 one entry fits, so a count
    // of 2 is a contradiction and the file is removed.
    std::vector<Case> cases = {
        {"header only", header(5, 0), false, false, false},
        {"one byte short of an entry", padded(header(5, 1), 115), false, false, false},
        {"count disagrees with size", padded(header(5, 2), 116), false, true, true},
        {"short header", std::vector<std::uint8_t>(10, 5), false, true, true},
        {"version 0", padded(header(0, 0), 16), false, true, true},
        {"newer version", padded(header(7, 0), 16), true, false, false},
        {"index names a missing entry", [&] {
             auto b = padded(header(5, 1), 116);
             // Byte 16 is the first index slot. It now points at entry 9 while the file holds only
             // entry 0, so following it would read past the records.
             b[16] = 9;
             return b;
         }(), false, true, true},
        // A legacy file that fails a check is kept: its stride is not certain.
        {"legacy count mismatch", padded(header(3, 5), 116), true, false, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        auto path = dir.path() / "index_00";
        write_raw(path, tc.bytes);
        // Has to exist before the load, or the warning would not be captured.
        store_test::LogCapture log;
        auto r = deserialize_files(path);
        EXPECT_EQ(!r, tc.error);
        if (r) {
            // A reset file is no error for the caller: the load succeeds with an empty bucket.
            // Only files that are kept for a possible later reader fail the load.
            EXPECT_TRUE(r.value().entries.empty());
        } else {
            EXPECT_NE(r.error().display().find("Failed to deserialize storage bucket"), std::string::npos);
        }
        EXPECT_EQ(!std::filesystem::exists(path), tc.removed);
        EXPECT_EQ(log.contains("Resetting corrupt immutable bucket"), tc.warned);
    }
    TempDir dir;
    // The message has to carry the version found in the header, so this case uses 9 rather than
    // the 7 from the table.
    write_raw(dir.path() / "index_00", padded(header(9, 0), 16));
    EXPECT_NE(deserialize_files(dir.path() / "index_00").error().display().find(
                  "Incompatible store version 9 encountered, please update your client to the latest version"),
              std::string::npos);
}

TEST(BucketFile, LegacyVersionsWidenAndMarkTheBucketForRewrite) {
    for (std::uint32_t version : {2u, 3u}) {
        TempDir dir;
        // Versions 2 and 3 are measured with a 96-byte stride: one 92-byte record plus 4 bytes.
        auto bytes = header(version, 1);
        std::uint32_t index = 0;
        bytes.insert(bytes.end(), reinterpret_cast<std::uint8_t*>(&index), reinterpret_cast<std::uint8_t*>(&index) + 4);
        // With the 4-byte index slot these 88 bytes make up the 92 of an old entry; the resize
        // below adds the last 4 to reach the stride.
        std::vector<std::uint8_t> legacy(88, 0x5a);
        bytes.insert(bytes.end(), legacy.begin(), legacy.end());
        bytes.resize(16 + 96, 0);
        // The folder and file name must match group 1 and bucket 0, which the load below asks for.
        write_raw(dir.path() / "index" / "01" / "index_00", bytes);
        ImmutableStoreBucket bucket;
        std::atomic<std::uint8_t> dirty{0};
        ASSERT_TRUE(deserialize_bucket(bucket, dir.path(), 1, 0, dirty));
        ASSERT_EQ(bucket.entries.size(), 1u);
        // The fill of 0x5a tells fields read from the file from fields added in widening:
        // `pack_file` comes back as 0x5a5a5a5a, while `last_access` starts at 0.
        EXPECT_EQ(bucket.entries[0].data.last_access, 0u);
        EXPECT_EQ(bucket.entries[0].data.pack_file, 0x5a5a5a5au);
        // The flag started at 0, so the load itself set it.
        EXPECT_EQ(dirty.load(), 1);
        // Both versions are widened, but only version 2 leaves the bucket marked as legacy.
        EXPECT_EQ(bucket.legacy, version == 2);
    }
}

TEST(BucketFile, FailedWriteKeepsTheOldFileAndMarksTheBucketDirty) {
    for (bool durable : {true, false}) {
        TempDir dir;
        auto path = dir.path() / "index_00";
        std::atomic<std::uint8_t> dirty{1};
        ImmutableStoreBucket small, large;
        fill(small, 3);
        fill(large, 9);
        // Written before the faults are installed, since its own rename has to succeed.
        ASSERT_TRUE(serialize_files(small, 5, path, true, dirty));
        // The size is enough to tell the files apart: 3 entries take 316 bytes and 9 would take
        // 916.
        auto before = std::filesystem::file_size(path);
        store_test::FaultyFileIo faults;
        store_test::ScopedFaults scoped(faults);
        // Fails the last step, when the temporary file is already written. The old file must
        // survive because only the rename would replace it.
        faults.fail(store_test::FaultyFileIo::Op::Rename, "index_00.tmp", EIO);
        // Cleared so that the 1 checked below can only come from the failed write. Without that
        // mark the change in memory would not be seen as unsaved.
        dirty = 0;
        EXPECT_FALSE(serialize_files(large, 5, path, durable, dirty));
        EXPECT_EQ(std::filesystem::file_size(path), before);
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "index_00.tmp"));
        EXPECT_EQ(dirty.load(), 1);
    }
}

TEST(BucketFile, EmptyBucketsAreWrittenOnlyAsNewFilesWhenAsked) {
    TempDir dir;
    ImmutableStoreBucket empty;
    std::atomic<std::uint8_t> dirty{1};
    ASSERT_TRUE(serialize_bucket(empty, 5, dir.path(), 1, 0, true, dirty));
    // Writing an empty bucket succeeds without creating a file, so success alone does not prove
    // that a file exists.
    EXPECT_FALSE(std::filesystem::exists(format_bucket_path(dir.path(), 1, 0)));
    // The value tells whether a file was written. The two calls differ only in their last bool,
    // which asks for a file even when the bucket is empty.
    EXPECT_FALSE(serialize_bucket_to_new(empty, 5, dir.path(), 1, 0, true, false, dirty).value());
    EXPECT_TRUE(serialize_bucket_to_new(empty, 5, dir.path(), 1, 0, true, true, dirty).value());
    auto written = format_bucket_path(dir.path(), 1, 0);
    // `+=` appends to the file name itself, where `/=` would add a path component.
    written += ".new";
    EXPECT_EQ(std::filesystem::file_size(written), 16u);
}

TEST(LevelMarkers, RoundTripAndRefusals) {
    TempDir dir;
    // A missing marker is a success without a value, not an error, so a caller has to check both.
    EXPECT_FALSE(read_level_marker(dir.path()).value().has_value());
    ASSERT_TRUE(write_level_marker(dir.path(), 64, true));
    EXPECT_EQ(read_level_marker(dir.path()).value(), 64u);
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "level"), 16u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "level.tmp"));

    // Lays out the marker as four 32-bit words: magic, version, value and a zero.
    auto marker = [](std::uint32_t magic, std::uint32_t version, std::uint32_t value) {
        std::vector<std::uint8_t> bytes(16, 0);
        std::uint32_t words[4] = {magic, version, value, 0};
        std::memcpy(bytes.data(), words, 16);
        return bytes;
    };
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* message;
    } cases[] = {
        {marker(0x41424344, 1, 32), "level header file has invalid magic 0x41424344, expected 0x4f4e564c"},
        {marker(level_magic, 2, 32), "level header file has unsupported version 2, expected 1"},
        {marker(level_magic, 1, 0), "invalid bucket count 0"},
        {marker(level_magic, 1, 3), "invalid bucket count 3"},
        {marker(level_magic, 1, 300), "invalid bucket count 300"},
    };
    // Each case breaks a single field and keeps the others valid, so the message has to come from
    // the check of that field.
    for (const auto& tc : cases) {
        write_raw(dir.path() / "level", tc.bytes);
        auto r = read_level_marker(dir.path());
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().display().find(tc.message), std::string::npos) << r.error().display();
    }
    // Covers both ends of the accepted range, 1 and 256, against the refused 0 and 300.
    for (std::uint32_t valid : {1u, 32u, 256u}) {
        write_raw(dir.path() / "level", marker(level_magic, 1, valid));
        EXPECT_EQ(read_level_marker(dir.path()).value(), valid);
    }
}

TEST(LevelMarkers, RecoveryCompletesAnInterruptedChange) {
    TempDir dir;
    // Only six of the 32 buckets get a new image, so recovery has to cope with buckets that have
    // none.
    for (int b = 0; b < 6; ++b) {
        auto path = format_bucket_path(dir.path(), 7, static_cast<std::uint8_t>(b));
        path += ".new";
        write_raw(path, header(5, 0));
    }
    auto group = format_group_path(dir.path(), 7);
    // The group folder exists by now because `write_raw` created it. A marker of 1 beside a
    // pending 32 is the state of a change that stopped after its new images were written.
    ASSERT_TRUE(write_level_marker(group, 1, false));
    ASSERT_TRUE(write_level_pending(group, 32, false));
    auto recovered = recover_level_transition(group, true);
    ASSERT_TRUE(recovered);
    // Recovery returns the level it completed, taken from the pending file and not from the old
    // marker.
    EXPECT_EQ(recovered.value(), 32u);
    for (int b = 0; b < 6; ++b) EXPECT_TRUE(std::filesystem::exists(format_bucket_path(dir.path(), 7, static_cast<std::uint8_t>(b))));
    // The pending file has to go once the marker holds the new level, or the next call would find
    // a change to finish again.
    EXPECT_FALSE(std::filesystem::exists(group / "level.pending"));
    EXPECT_EQ(read_level_marker(group).value(), 32u);
    // Nothing pending: nothing to do.
    EXPECT_FALSE(recover_level_transition(group, false).value().has_value());
}

TEST(ImmutableData, SharingAPayloadMovesItsBitsAndLocation) {
    // The fields are flags, payload size, content size, pack offset, pack file and last access.
    ImmutableData target{flag::local_payload | flag::on_remote | 0x4, 5, 99, 7, 3, 1234};
    ImmutableData source{0x2 | 0x100000, 50, 500, 70, 0, 1};
    target.assign_deduplicated_payload(source);
    // The payload's own bits come from the source, so 0x4 gives way to 0x2. `on_remote` belongs to
    // the target and stays, as do its content size and access time.
    EXPECT_EQ(target.flags, 0x2u | flag::on_remote);  // no pack file: bit 20 cleared
    EXPECT_EQ(target.size_payload, 50u);
    EXPECT_EQ(target.pack_offset, 70u);
    EXPECT_EQ(target.size_content, 99u);
    EXPECT_EQ(target.last_access, 1234u);
    // With a pack file set, the source's payload has a place on disk, so the same call now keeps
    // the local bit.
    source.pack_file = 4;
    target.assign_deduplicated_payload(source);
    EXPECT_EQ(target.flags, 0x2u | flag::on_remote | flag::local_payload);
}

// Hashes order as their bytes do, unsigned, from the first: the word-wise comparison of a
// search agrees with memcmp wherever two hashes first differ and whatever the bytes' high bits.
TEST(BucketLookup, HashesCompareAsTheirBytesDo) {
    struct Case {
        const char* name;
        std::size_t at;  // the first byte where the second hash differs
        std::uint8_t first, second;
    } cases[] = {
        {"equal", 32, 0, 0},
        {"first byte", 0, 0x01, 0x02},
        {"first byte, high bit", 0, 0x7f, 0x80},
        {"last byte of the first word", 7, 0xff, 0x00},
        {"first byte of the second word", 8, 0x10, 0x0f},
        {"last byte", 31, 0x00, 0x01},
        {"an earlier byte outweighs later ones", 3, 0x01, 0x02},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t a[32], b[32];
        // Both arrays start out equal, so the case's byte is the first difference. With `at` at 32
        // they stay equal throughout.
        for (std::size_t i = 0; i < 32; ++i) a[i] = b[i] = static_cast<std::uint8_t>(0x5a + i);
        if (c.at < 32) {
            a[c.at] = c.first;
            b[c.at] = c.second;
            // Later bytes that disagree the other way must not matter.
            for (std::size_t i = c.at + 1; i < 32; ++i) {
                // In the case at byte 3, `a` is smaller there (1 against 2) but larger in all 28
                // bytes after it, and the result must still be negative.
                a[i] = 0xff;
                b[i] = 0x00;
            }
        }
        // `memcmp` promises only the sign of its result, so the two values are compared by sign
        // and not by size.
        auto sign = [](int v) { return (v > 0) - (v < 0); };
        EXPECT_EQ(sign(compare_hash_bytes(a, b)), sign(std::memcmp(a, b, 32)));
        // The swapped call must give the opposite sign, which catches a comparison that is right
        // in one direction only.
        EXPECT_EQ(sign(compare_hash_bytes(b, a)), sign(std::memcmp(b, a, 32)));
    }
}

TEST(BucketLookup, DepthsAndInsertionPoints) {
    ImmutableStoreBucket bucket;
    // An empty bucket has to answer without touching an entry.
    EXPECT_EQ(lookup(bucket, store_test::context_of(1), store_test::address_with(1, 1, 1), StoreMatch::MatchFull).found,
              StoreMatch::MatchNone);
    auto address = store_test::address_with(1, 1, 1, 0x01);
    // Inserted out of order, so the index has to put 0x20 between the other two.
    for (std::uint8_t p : {0x10, 0x30, 0x20}) {
        insert_sorted(bucket, make_entry(address, store_test::context_of(p), ImmutableData{}));
    }
    auto at = [&](std::uint8_t partition, std::uint8_t context, StoreMatch depth) {
        return lookup(bucket, store_test::context_of(partition), store_test::address_with(1, 1, 1, context), depth);
    };
    auto mid = at(0x20, 0x01, StoreMatch::MatchPartition);
    EXPECT_EQ(mid.found, StoreMatch::MatchPartition);
    // `position` counts in the sorted index, not in `entries`, so reaching the record takes both
    // steps.
    EXPECT_EQ(bucket.entries[bucket.index[mid.position]].partition, store_test::context_of(0x20).bytes);
    auto after = at(0x40, 0x01, StoreMatch::MatchPartition);
    EXPECT_EQ(after.found, StoreMatch::MatchHash);
    // 0x40 sorts after all three partitions, so a new entry belongs at the end, while the shared
    // hash still counts as a match.
    EXPECT_EQ(after.insertion, 3u);
    // The context differs, so a search for a full match falls back to the partition level instead
    // of failing.
    EXPECT_EQ(at(0x20, 0x09, StoreMatch::MatchFull).found, StoreMatch::MatchPartition);
    EXPECT_EQ(at(0x20, 0x01, StoreMatch::MatchFull).found, StoreMatch::MatchFull);
}

}  // namespace
