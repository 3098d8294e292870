// Opening a store of the older layout: payloads move from the store-wide "pack" directory into
// the group pack stores, and nothing is lost when the conversion cannot finish.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "../fault_injection.h"
#include "../log_capture.h"
#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/immutable_bucket.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using drav_base::Address;
using drav_base::Context;
using drav_base::Hash;
using namespace drav_storage;
using namespace drav_storage::local;
using store_test::LogCapture;

using drav_test::TempDir;

// One address and payload for write_legacy_store to lay down. Entries that share a hash must carry
// the same payload, because only the first one's bytes and size are used.
struct LegacyEntry {
    Address address;
    std::vector<std::uint8_t> payload;  // empty: no local payload
    // Zero means "use the running offset", so an override cannot ask for offset 0. With an
    // override the payload's bytes are never written; only its size reaches the entry.
    std::uint32_t offset_override = 0;  // nonzero: a location past the end of the old file
};

// The first two hash bytes choose where write_legacy_store files the entry: g becomes the group
// and b the bucket. The serial keeps hashes within one bucket apart, and a different context gives
// a second address with the same hash.
Address address_in(std::uint8_t g, std::uint8_t b, std::uint8_t serial, std::uint8_t context = 0) {
    std::array<std::uint8_t, 32> h{};
    h[0] = g;
    h[1] = b;
    h[2] = serial;
    std::array<std::uint8_t, 16> c{};
    c[0] = context;
    return Address(Hash(h), Context(c));
}

// Writes a store of the older layout: version-2 bucket files (88-byte entries in a file sized
// for a 96-byte stride, as those releases measured it) and one store-wide pack file.
void write_legacy_store(const fs::path& location, const std::vector<LegacyEntry>& entries) {
    const fs::path root = location / "immutable";
    fs::create_directories(root / "pack");
    std::ofstream pack(root / "pack" / "1", std::ios::binary);
    std::map<std::pair<int, int>, std::vector<ImmutableStoreEntry>> buckets;
    std::uint64_t offset = 0;
    // Keyed by hash alone, without the context, so two addresses with one hash point at a single
    // stored payload.
    std::map<std::array<std::uint8_t, 32>, ImmutableData> written;
    for (const auto& e : entries) {
        ImmutableData d;
        d.size_payload = static_cast<std::uint32_t>(e.payload.size());
        d.size_content = e.payload.size();
        if (!e.payload.empty()) {
            auto shared = written.find(e.address.hash.bytes);
            if (shared != written.end()) {
                // The whole record is reused, sizes included, and the running offset stays put.
                // For payloads of 300 and 500 bytes followed by the second again, the offsets are
                // 0, 300 and 300.
                d = shared->second;
            } else {
                d.pack_file = 1;
                d.pack_offset = e.offset_override ? e.offset_override : static_cast<std::uint32_t>(offset);
                if (!e.offset_override) {
                    pack.write(reinterpret_cast<const char*>(e.payload.data()), e.payload.size());
                    offset += e.payload.size();
                }
                written[e.address.hash.bytes] = d;
            }
        }
        buckets[{e.address.hash.bytes[0], e.address.hash.bytes[1]}].push_back(make_entry(e.address, Context(), d));
    }
    pack.close();
    for (auto& [key, list] : buckets) {
        fs::create_directories(format_group_path(root, static_cast<std::uint8_t>(key.first)));
        // Entries stay in the order they were added; only this index is sorted by key, and it is
        // stored ahead of them. The comparator reads the list through the index, so the list must
        // not change during the sort.
        std::vector<std::uint32_t> index(list.size());
        for (std::uint32_t i = 0; i < index.size(); ++i) index[i] = i;
        std::sort(index.begin(), index.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return compare_entry_keys(list[a], list[b]) < 0; });
        const std::uint32_t t = static_cast<std::uint32_t>(list.size());
        // The index and entries fill 92 bytes per entry, so the 96-byte stride leaves zeros at the
        // end. With t = 3 the file is 304 bytes: the index starts at 16, the entries run from 28
        // to 292, and 12 zero bytes follow.
        std::vector<std::uint8_t> file(16 + 96 * t, 0);
        const std::uint32_t header[4] = {2, 0, t, 0};
        std::memcpy(file.data(), header, 16);
        std::memcpy(file.data() + 16, index.data(), 4 * t);
        for (std::uint32_t i = 0; i < t; ++i) {
            std::memcpy(file.data() + 16 + 4 * t + 88 * i, &list[i], 88);
        }
        std::ofstream out(
            format_bucket_path(root, static_cast<std::uint8_t>(key.first), static_cast<std::uint8_t>(key.second)),
            std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), file.size());
    }
}

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    // The cast wraps modulo 256. Since 7 is odd, the pattern repeats only after 256 bytes, so
    // shifted or mixed-up data shows in a comparison; seed 1 starts 1, 8, 15.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

// Returns null when opening fails, after recording the error. The check is non-fatal because
// gtest's fatal assertions need a void function, so callers must assert on the result before using
// it.
std::shared_ptr<LocalImmutableStore> open(const fs::path& location) {
    ImmutableStoreOptions options;
    options.flush_delay_secs = 0;
    auto store = LocalImmutableStore::open(location, options);
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().display());
    return store.ok() ? std::move(store).value() : nullptr;
}

TEST(PackUpgrade, NothingToDoWithoutAnOldDirectory) {
    // The first pass opens a bare directory; the second puts a regular file where the old
    // directory would be. Neither may start a conversion.
    for (bool pack_is_a_file : {false, true}) {
        TempDir dir;
        if (pack_is_a_file) {
            fs::create_directories(dir.path() / "immutable");
            // The temporary stream closes at the end of this statement, so the text is on disk
            // before the store opens.
            std::ofstream(dir.path() / "immutable" / "pack") << "not a directory";
        }
        LogCapture log;
        ASSERT_TRUE(open(dir.path()));
        EXPECT_FALSE(log.contains("packstore"));
        EXPECT_FALSE(log.contains("Packstore upgraded"));
    }
}

TEST(PackUpgrade, EmptyOldDirectoryIsRemoved) {
    TempDir dir;
    fs::create_directories(dir.path() / "immutable" / "pack");
    // Creates a pack file of zero length: the old store counts as empty although its directory
    // holds a file.
    std::ofstream(dir.path() / "immutable" / "pack" / "1");
    LogCapture log;
    ASSERT_TRUE(open(dir.path()));
    EXPECT_TRUE(log.contains("Ignore upgrade of packstore, old packstore is empty"));
    EXPECT_FALSE(fs::exists(dir.path() / "immutable" / "pack"));
}

TEST(PackUpgrade, PayloadsMoveToTheirGroupsAndSharedPayloadsAreCopiedOnce) {
    TempDir dir;
    const auto a = bytes_of(300, 1), b = bytes_of(500, 2), c = bytes_of(64, 3);
    // The old pack file receives 300 + 500 + 64 = 864 bytes, so offset 100000 lies well beyond its
    // end. The last entry has no payload and so no location to convert.
    std::vector<LegacyEntry> entries = {
        {address_in(1, 0, 1), a},    {address_in(1, 0, 2, 0), b},
        {address_in(1, 0, 2, 9), b},  // same hash, another context: one copy
        {address_in(2, 7, 1), c},    {address_in(2, 7, 2), bytes_of(10, 4), 100000},  // past the end of the old file
        {address_in(3, 3, 1), {}},
    };
    write_legacy_store(dir.path(), entries);
    {
        LogCapture log;
        auto store = open(dir.path());
        ASSERT_TRUE(store);
        EXPECT_TRUE(log.contains("Upgrading old global packfiles to new group packfiles"));
        EXPECT_TRUE(log.contains("Failed to read payload from old packstore in upgrade: "));
        EXPECT_TRUE(log.contains("Packstore upgraded in "));
        EXPECT_FALSE(fs::exists(dir.path() / "immutable" / "pack"));
        auto first = store->find(Context(), entries[1].address, StoreMatch::MatchFull).value();
        auto second = store->find(Context(), entries[2].address, StoreMatch::MatchFull).value();
        EXPECT_EQ(first.data.pack_file, second.data.pack_file);
        EXPECT_EQ(first.data.pack_offset, second.data.pack_offset);
        // 300 + 500 bytes. Copying the shared payload once per address would give 1300.
        EXPECT_EQ(store->group(1).pack_store.total_size().value(), 800u);
        // The entry survives although its payload could not be read: its location is cleared to
        // zero while the recorded size stays at 10.
        auto lost = store->find(Context(), entries[4].address, StoreMatch::MatchFull).value();
        EXPECT_EQ(lost.data.pack_file, 0u);
        EXPECT_EQ(lost.data.pack_offset, 0u);
        EXPECT_EQ(lost.data.size_payload, 10u);
    }
    // The conversion is on disk: the next opening reads the new locations.
    auto store = open(dir.path());
    // Index 4 is left out because its payload was lost, and index 5 because it never had one. The
    // first store went out of scope above, so these reads go through a newly opened one.
    for (std::size_t i : {0, 1, 2, 3}) {
        auto got = store->get(Context(), entries[i].address, StoreMatch::MatchFull);
        ASSERT_TRUE(got.ok()) << i;
        auto span = got.value().second.span();
        EXPECT_TRUE(std::equal(span.begin(), span.end(), entries[i].payload.begin(), entries[i].payload.end())) << i;
    }
}

TEST(PackUpgrade, AFullDiskKeepsTheOldDirectoryAndTheNextOpeningFinishes) {
    TempDir dir;
    // The two entries fall in different groups, so the conversion has more than one group pack
    // store to fill.
    std::vector<LegacyEntry> entries = {{address_in(5, 1, 1), bytes_of(200, 5)},
                                        {address_in(6, 2, 1), bytes_of(90, 6)}};
    write_legacy_store(dir.path(), entries);
    {
        // Group pack-file writes fail as on a full disk; the old pack files are only read.
        store_test::FaultyFileIo faults;
        faults.fail(store_test::FaultyFileIo::Op::Write, "/pack/", ENOSPC, store_test::FaultyFileIo::always);
        // The faults last only for this block, so the opening after it can write again.
        ScopedFileIo scoped(faults);
        ImmutableStoreOptions options;
        auto failed = LocalImmutableStore::open(dir.path(), options);
        ASSERT_FALSE(failed.ok());
        EXPECT_NE(failed.error().display().find("Failed to upgrade old packstore"), std::string::npos);
    }
    // The old pack file is still the source for the retry, so a failed conversion must leave it in
    // place; the directory goes only once the second opening has succeeded.
    EXPECT_TRUE(fs::exists(dir.path() / "immutable" / "pack" / "1"));
    auto store = open(dir.path());
    ASSERT_TRUE(store);
    EXPECT_FALSE(fs::exists(dir.path() / "immutable" / "pack"));
    // Both payloads must be readable after the retry, whichever group the first attempt stopped
    // at.
    for (const auto& e : entries) {
        auto got = store->get(Context(), e.address, StoreMatch::MatchFull);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got.value().second.size(), e.payload.size());
    }
}

}  // namespace
