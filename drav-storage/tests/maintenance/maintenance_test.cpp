// Obliteration, eviction and compaction of the local immutable store: what they remove, what
// they must never remove, and compaction interrupted by a full disk or a read error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include "../fault_injection.h"
#include "../store_test_support.h"
#include "drav_storage/compression/compress.h"
#include "drav_storage/local/fan_out.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/maintenance/store_maintenance.h"
#include "drav_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using drav_base::Address;
using drav_base::Context;
using drav_base::Hash;
using namespace drav_storage;
using namespace drav_storage::local;
using drav_storage::maintenance::ObliterateCounts;
using drav_storage::maintenance::StoreMaintenance;

using drav_test::TempDir;
using store_test::FaultyFileIo;

Address address_of(std::uint8_t group, std::uint8_t second, std::uint64_t serial) {
    std::array<std::uint8_t, 32> hash{};
    hash[0] = group;
    hash[1] = second;
    for (int i = 0; i < 8; ++i) hash[2 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
    return Address(Hash(hash), Context());
}

SharedBytes payload_of(std::size_t size, std::uint64_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::mt19937_64 rng(seed);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() | 1);  // never all zero
    return SharedBytes(std::move(bytes));
}

std::shared_ptr<LocalImmutableStore> open_store(const std::optional<fs::path>& dir, bool filter = true) {
    ImmutableStoreOptions options;
    options.flush_delay_secs = 0;
    options.eviction_filter = filter;
    auto store = LocalImmutableStore::open(dir, options);
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().display());
    return store.ok() ? std::move(store).value() : nullptr;
}

// A fragment-list record naming `a` at content offset 0.
void append_list_entry(std::vector<std::uint8_t>& list, const Address& a) {
    list.insert(list.end(), a.hash.bytes.begin(), a.hash.bytes.end());
    list.insert(list.end(), 8, 0);
}

void put(LocalImmutableStore& store, const Address& address, const SharedBytes& payload, std::uint32_t flags = 0) {
    Fragment fragment{flags, static_cast<std::uint32_t>(payload.size()), payload.size()};
    auto r = store.put(Context(), address, fragment, payload, false);
    ASSERT_TRUE(r.ok()) << r.error().display();
}

// Sets the entry's flag bits and access time directly, as the write path and reads would.
void mark(LocalImmutableStore& store, const Address& address, std::uint32_t add_flags, std::uint64_t last_access) {
    ImmutableStoreGroup& group = store.group(address.hash.bytes[0]);
    for (std::size_t b = 0; b < 256; ++b) {
        BucketSlot* slot = group.existing_slot(b);
        if (!slot) continue;
        std::unique_lock<FairSharedMutex> held(slot->lock);
        for (auto& e : slot->bucket.entries) {
            if (e.hash == address.hash.bytes) {
                e.data.flags |= add_flags;
                e.data.last_access = last_access;
            }
        }
    }
}

// Content of `size` bytes whose hash routes to group `g` and, with `fan_out` buckets, to bucket
// `b`: the store keeps content under its hash, so the routing is found by trying variants.
store_test::Content routed_content(std::uint8_t g, std::size_t size, std::uint64_t seed, std::uint64_t fan_out = 1,
                                   std::size_t b = 0) {
    auto bytes = store_test::pattern_bytes(size, seed);
    for (std::uint64_t n = 0;; ++n) {
        std::memcpy(bytes.data(), &n, sizeof n);
        Hash h = Hash::hash_buffer(bytes);
        if (h.bytes[0] == g && route_bucket(h.bytes[1], fan_out) == b) {
            return {Address(h, Context()), SharedBytes(std::move(bytes))};
        }
    }
}

void put(LocalImmutableStore& store, const store_test::Content& c, std::uint32_t flags = 0) {
    put(store, c.address, c.payload, flags);
}

// A fragment list naming `members`, under its own hash routed to group `g` (the unused offset
// bytes of the last record are varied for that).
store_test::Content list_of(const std::vector<Address>& members, std::uint8_t g) {
    std::vector<std::uint8_t> list;
    for (const auto& m : members) append_list_entry(list, m);
    for (std::uint64_t n = 0;; ++n) {
        std::memcpy(list.data() + list.size() - 8, &n, sizeof n);
        Hash h = Hash::hash_buffer(list);
        if (h.bytes[0] == g) return {Address(h, Context()), SharedBytes(list)};
    }
}

std::uint64_t size_of(const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// Whether any pack file under `pack_dir` holds the first 64 bytes of `payload`.
bool pack_files_hold(const fs::path& pack_dir, const SharedBytes& payload) {
    const std::string needle(reinterpret_cast<const char*>(payload.data()), std::min<std::size_t>(payload.size(), 64));
    for (const auto& entry : fs::directory_iterator(pack_dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), {}};
        if (bytes.find(needle) != std::string::npos) return true;
    }
    return false;
}

TEST(Obliterate, MarksTheEntryAndZeroesAnUnsharedPayload) {
    TempDir dir;
    auto store = open_store(dir.path());
    StoreMaintenance maintenance(store);
    auto c = routed_content(1, 100, 1);
    Address a = c.address;
    put(*store, c);
    ObliterateCounts counts;
    ASSERT_TRUE(maintenance.obliterate(Context(), a, counts).ok());
    EXPECT_EQ(counts.entries.load(), 1u);
    EXPECT_EQ(counts.payloads.load(), 1u);
    EXPECT_FALSE(pack_files_hold(dir.path() / "immutable" / "index" / "01" / "pack", c.payload));
    EXPECT_EQ(store->exist(Context(), a, StoreMatch::MatchFull).value(), StoreMatch::MatchFull);
    auto q = store->query(Context(), a, StoreMatch::MatchFull);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q.value().first.flags, 0x100u);
    EXPECT_EQ(q.value().first.size_payload, 0u);
    auto got = store->get(Context(), a, StoreMatch::MatchFull);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), StoreError::Kind::PayloadNotFound);
    // A second call only warns.
    ASSERT_TRUE(maintenance.obliterate(Context(), a, counts).ok());
    EXPECT_EQ(counts.entries.load(), 1u);
    EXPECT_EQ(maintenance.obliterate(Context(), address_of(1, 0, 99), counts).error().kind(),
              StoreError::Kind::AddressNotFound);
}

// A fragment list and the fragments it names all fall into one bucket (one bucket per group),
// the case that would wait on its own caller with the bucket's lock held throughout.
TEST(Obliterate, FragmentListInTheCallersBucketCompletes) {
    TempDir dir;
    auto store = open_store(dir.path());
    StoreMaintenance maintenance(store);
    std::vector<Address> members;
    for (std::uint64_t i = 0; i < 3; ++i) {
        auto m = routed_content(7, 64, i);
        put(*store, m);
        members.push_back(m.address);
    }
    // A member named twice is obliterated once; the second visit only warns.
    auto list = list_of({members[0], members[1], members[2], members[1]}, 7);
    put(*store, list, 1);
    ObliterateCounts counts;
    auto done = std::async(std::launch::async, [&] { return maintenance.obliterate(Context(), list.address, counts); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "obliterate hangs";
    auto result = done.get();
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(counts.entries.load(), 4u);
    for (const auto& m : members) {
        EXPECT_EQ(store->query(Context(), m, StoreMatch::MatchFull).value().first.flags, 0x100u);
    }
    EXPECT_EQ(store->query(Context(), list.address, StoreMatch::MatchFull).value().first.flags, 0x100u);
}

TEST(Obliterate, CompressedFragmentListIsReadDecompressed) {
    auto store = open_store(std::nullopt);
    StoreMaintenance maintenance(store);
    std::vector<Address> members;
    for (std::uint64_t i = 0; i < 20; ++i) {
        auto m = routed_content(8, 48, 200 + i);
        put(*store, m);
        members.push_back(m.address);
    }
    auto list = list_of(members, 8);
    Fragment leaf{0, static_cast<std::uint32_t>(list.payload.size()), list.payload.size()};
    drav_storage::ByteBuffer out;
    out.reserve(compress_bound(list.payload.size(), ModeZstd));
    auto packed = compress_into(leaf, list.payload.span(), ModeZstd, std::move(out));
    ASSERT_TRUE(packed.ok());
    Fragment stored = packed.value().first;
    ASSERT_NE(stored.flags & 0xFEu, 0u) << "the list must be kept compressed for this test";
    stored.flags |= 1;
    ASSERT_TRUE(store->put(Context(), list.address, stored, packed.value().second, false).ok());
    ObliterateCounts counts;
    auto result = maintenance.obliterate(Context(), list.address, counts);
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(counts.entries.load(), 21u);
    for (const auto& m : members) {
        EXPECT_EQ(store->query(Context(), m, StoreMatch::MatchFull).value().first.flags, 0x100u);
    }
}

TEST(Obliterate, MissingListedFragmentFailsAsNotFoundAndLeavesTheListEntry) {
    auto store = open_store(std::nullopt);
    StoreMaintenance maintenance(store);
    auto present = routed_content(2, 32, 3);
    put(*store, present);
    std::vector<std::uint8_t> list(present.address.hash.bytes.begin(), present.address.hash.bytes.end());
    list.resize(40);
    Address missing = address_of(2, 0, 11);
    list.insert(list.end(), missing.hash.bytes.begin(), missing.hash.bytes.end());
    list.resize(100);  // 2 records; the last 20 bytes are ignored
    Address holder(Hash::hash_buffer(list), Context());
    put(*store, holder, SharedBytes(list), 1);
    ObliterateCounts counts;
    auto result = maintenance.obliterate(Context(), holder, counts);
    ASSERT_FALSE(result.ok());
    // The listed fragment's own failure, passed on with the list's address in its trace.
    EXPECT_EQ(result.error().kind(), StoreError::Kind::AddressNotFound) << result.error().display();
    ASSERT_TRUE(result.error().address().has_value());
    EXPECT_EQ(*result.error().address(), missing);
    const auto& trace = result.error().traced().trace();
    ASSERT_NE(trace.latest_message(), nullptr);
    EXPECT_EQ(*trace.latest_message(), "Failed to obliterate immutable " + holder.to_string() + ".");
    EXPECT_EQ(counts.entries.load(), 1u);
    EXPECT_EQ(store->query(Context(), holder, StoreMatch::MatchFull).value().first.flags & 0x100u, 0u);
}

// Entry sizes and offsets come from bucket files. A damaged one must fail the obliteration
// without touching the neighbouring payloads or growing the pack file; an entry whose payload an
// interrupted obliteration already erased is marked.
TEST(Obliterate, DamagedEntriesFailWithoutHarmingNeighbours) {
    struct Case {
        const char* name;
        std::size_t field;  // byte offset within the 96-byte entry; 0 = leave the entry as it is
        std::uint32_t value;
        bool erase_payload;  // zero the payload's bytes, as an obliteration cut short by a crash
        bool succeeds;
    };
    constexpr std::size_t size_payload = 68, pack_offset = 80;
    const Case cases[] = {
        {"size covering two neighbours", size_payload, 160000, false, false},
        {"size of 4 GiB", size_payload, 0xFFFFFFFF, false, false},
        {"offset past the end", pack_offset, 0xFFFF0000, false, false},
        {"offset into a neighbour", pack_offset, 30000, false, false},
        {"payload erased already", 0, 0, true, true},
    };
    constexpr std::uint8_t g = 0x31;
    std::vector<store_test::Content> contents;
    for (std::uint64_t i = 0; i < 5; ++i) contents.push_back(routed_content(g, 60000, 900 + i));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path group_dir = dir.path() / "immutable" / "index" / "31";
        const fs::path pack = group_dir / "pack" / "1";
        {
            auto store = open_store(dir.path());
            for (const auto& content : contents) put(*store, content);
            ASSERT_TRUE(store->flush(true).ok());
        }
        ASSERT_EQ(size_of(pack), 300000u);
        const auto& victim = contents[0];  // the first payload, at offset 0
        if (c.field) {
            std::fstream f(group_dir / "index_00", std::ios::in | std::ios::out | std::ios::binary);
            std::vector<char> bytes{std::istreambuf_iterator<char>(f), {}};
            std::uint32_t count;
            std::memcpy(&count, bytes.data() + 8, 4);
            bool patched = false;
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::size_t at = 16 + 4 * count + 96 * i;
                if (std::memcmp(bytes.data() + at, victim.address.hash.bytes.data(), 32) != 0) continue;
                f.seekp(static_cast<std::streamoff>(at + c.field));
                f.write(reinterpret_cast<const char*>(&c.value), 4);
                patched = true;
            }
            ASSERT_TRUE(patched);
        }
        if (c.erase_payload) {
            std::fstream f(pack, std::ios::in | std::ios::out | std::ios::binary);
            std::vector<char> zeros(60000, 0);
            f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        }
        auto store = open_store(dir.path());
        StoreMaintenance maintenance(store);
        ObliterateCounts counts;
        auto result = maintenance.obliterate(Context(), victim.address, counts);
        ASSERT_EQ(result.ok(), c.succeeds) << (result.ok() ? "" : result.error().display());
        const std::uint32_t flags = store->query(Context(), victim.address, StoreMatch::MatchFull).value().first.flags;
        if (c.succeeds) {
            EXPECT_EQ(flags, 0x100u);
        } else {
            EXPECT_NE(result.error().display().find("Failed to obliterate payload from pack store."), std::string::npos)
                << result.error().display();
            EXPECT_EQ(flags & 0x100u, 0u);
        }
        EXPECT_EQ(size_of(pack), 300000u);
        for (std::size_t i = 1; i < contents.size(); ++i) {
            auto got = store->get(Context(), contents[i].address, StoreMatch::MatchFull);
            ASSERT_TRUE(got.ok()) << i << ": " << got.error().display();
            EXPECT_TRUE(got.value().second == contents[i].payload) << i;
        }
    }
}

// A damaged fragment list whose size covers a neighbouring list: its records are not followed,
// so the fragments the neighbour names stay.
TEST(Obliterate, DamagedListIsNotFollowed) {
    TempDir dir;
    constexpr std::uint8_t g = 0x32;
    std::vector<store_test::Content> members;
    for (std::uint64_t i = 0; i < 4; ++i) members.push_back(routed_content(g, 500, 300 + i));
    auto first = list_of({members[0].address, members[1].address}, g);
    auto second = list_of({members[2].address, members[3].address}, g);
    const fs::path group_dir = dir.path() / "immutable" / "index" / "32";
    {
        auto store = open_store(dir.path());
        put(*store, first, 1);
        put(*store, second, 1);
        for (const auto& m : members) put(*store, m);
        ASSERT_TRUE(store->flush(true).ok());
    }
    {
        // The first list's size grows over the second list, which follows it in the pack file.
        std::fstream f(group_dir / "index_00", std::ios::in | std::ios::out | std::ios::binary);
        std::vector<char> bytes{std::istreambuf_iterator<char>(f), {}};
        std::uint32_t count;
        std::memcpy(&count, bytes.data() + 8, 4);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t at = 16 + 4 * count + 96 * i;
            if (std::memcmp(bytes.data() + at, first.address.hash.bytes.data(), 32) != 0) continue;
            const std::uint32_t both = static_cast<std::uint32_t>(first.payload.size() + second.payload.size());
            f.seekp(static_cast<std::streamoff>(at + 68));
            f.write(reinterpret_cast<const char*>(&both), 4);
        }
    }
    auto store = open_store(dir.path());
    StoreMaintenance maintenance(store);
    ObliterateCounts counts;
    EXPECT_FALSE(maintenance.obliterate(Context(), first.address, counts).ok());
    for (const auto& m : members) {
        auto got = store->get(Context(), m.address, StoreMatch::MatchFull);
        ASSERT_TRUE(got.ok()) << got.error().display();
        EXPECT_TRUE(got.value().second == m.payload);
    }
    EXPECT_TRUE(store->get(Context(), second.address, StoreMatch::MatchFull).ok());
}

TEST(Eviction, OnlyContentOnTheRemoteIsRemoved) {
    auto store = open_store(std::nullopt, true);
    StoreMaintenance maintenance(store);
    // 40 entries in one bucket: 20 local-only (old), 20 on the remote (newer).
    for (std::uint64_t i = 0; i < 40; ++i) {
        Address a = address_of(3, 0, i);
        put(*store, a, payload_of(16, i));
        mark(*store, a, i < 20 ? 0 : 0x40000, i);
    }
    // capacity such that the bucket limit is 10: 10 * 25600 / 70, rounded up.
    const std::uint64_t capacity = 3658;
    // 30 entries would have to go, but only the 20 on the remote may.
    std::uint64_t removed = maintenance.evict(capacity, true);
    EXPECT_EQ(removed, 20u);
    for (std::uint64_t i = 0; i < 20; ++i) {
        EXPECT_TRUE(store->get(Context(), address_of(3, 0, i), StoreMatch::MatchFull).ok()) << i;
    }
    for (std::uint64_t i = 20; i < 40; ++i) {
        EXPECT_EQ(store->exist(Context(), address_of(3, 0, i), StoreMatch::MatchFull).value(), StoreMatch::MatchNone);
    }
    maintenance.compact_stop();
    EXPECT_EQ(maintenance.evict(0, true), 0u);
}

TEST(Eviction, WithoutTheFilterTheOldestGo) {
    auto store = open_store(std::nullopt, false);
    StoreMaintenance maintenance(store);
    for (std::uint64_t i = 0; i < 40; ++i) {
        Address a = address_of(4, 0, i);
        put(*store, a, payload_of(16, i));
        mark(*store, a, 0, i);
    }
    EXPECT_EQ(maintenance.evict(3658, false), 30u);
    for (std::uint64_t i = 30; i < 40; ++i) {
        EXPECT_TRUE(store->get(Context(), address_of(4, 0, i), StoreMatch::MatchFull).ok()) << i;
    }
}

// Bucket limits: capacity 3658 at 70 % gives 10 entries for a group of one bucket.
TEST(Eviction, LimitsTiesAndEmptyingTable) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> access;  // one entry each
        std::uint64_t capacity;
        std::uint64_t removed;
    };
    const Case cases[] = {
        {"exactly the limit stays", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3658, 0},
        {"one over loses the oldest", {5, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11}, 3658, 1},
        {"ties at the cut-off all go", {1, 1, 1, 4, 5, 6, 7, 8, 9, 10, 11}, 3658, 3},
        {"limit 0 empties the bucket", {3, 2, 1}, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = open_store(std::nullopt, false);
        StoreMaintenance maintenance(store);
        for (std::size_t i = 0; i < c.access.size(); ++i) {
            Address a = address_of(6, 0, i);
            put(*store, a, payload_of(8, i));
            mark(*store, a, 0, c.access[i]);
        }
        EXPECT_EQ(maintenance.evict(c.capacity, false), c.removed);
    }
}

struct Stored {
    Address address;
    SharedBytes payload;
};

std::vector<Stored> fill_group(LocalImmutableStore& store, std::uint8_t g, int count) {
    std::vector<Stored> stored;
    for (int i = 0; i < count; ++i) {
        Stored s{address_of(g, static_cast<std::uint8_t>(i), 1000 + i), payload_of(300 + i, 77 + i)};
        put(store, s.address, s.payload);
        stored.push_back(s);
    }
    return stored;
}

void expect_all_readable(LocalImmutableStore& store, const std::vector<Stored>& stored) {
    for (const auto& s : stored) {
        auto got = store.get(Context(), s.address, StoreMatch::MatchFull);
        ASSERT_TRUE(got.ok()) << s.address.to_string() << ": " << got.error().display();
        EXPECT_TRUE(got.value().second == s.payload) << s.address.to_string();
    }
}

TEST(Compaction, InterruptedByAFullDiskOrReadErrorsLosesNothing) {
    for (const char* fault : {"ENOSPC", "EIO"}) {
        SCOPED_TRACE(fault);
        TempDir dir;
        std::vector<Stored> stored;
        {
            auto store = open_store(dir.path());
            stored = fill_group(*store, 9, 40);
            ASSERT_TRUE(store->flush(true).ok());
            StoreMaintenance maintenance(store);
            // Pack-file writes fail as on a full disk, or reads as on a bad sector.
            FaultyFileIo faults;
            {
                ScopedFileIo scoped(faults);
                if (std::string(fault) == "ENOSPC") {
                    faults.fail(FaultyFileIo::Op::Write, "/pack/", ENOSPC, FaultyFileIo::always);
                } else {
                    faults.fail(FaultyFileIo::Op::Read, "/pack/", EIO, FaultyFileIo::always);
                }
                // max_size 1: every group is over its target; nothing is on the remote.
                std::optional<std::uint64_t> next;
                do {
                    auto step = maintenance.compact(1, next, false);
                    ASSERT_TRUE(step.ok()) << step.error().display();
                    next = step.value();
                } while (next);
                faults.clear();
            }
            expect_all_readable(*store, stored);
            ASSERT_TRUE(store->flush(true).ok());
        }
        // Nothing lost across a restart either, and a later pass finishes the job.
        {
            auto store = open_store(dir.path());
            expect_all_readable(*store, stored);
            StoreMaintenance maintenance(store);
            std::optional<std::uint64_t> next;
            do {
                auto step = maintenance.compact(1, next, true);
                ASSERT_TRUE(step.ok());
                next = step.value();
            } while (next);
            expect_all_readable(*store, stored);
            ASSERT_TRUE(store->flush(true).ok());
        }
        auto store = open_store(dir.path());
        expect_all_readable(*store, stored);
    }
}

// A bucket file this release cannot read (a newer format) is kept on disk; the pack files it
// names must survive compaction until it can be read again.
TEST(Compaction, KeepsPackFilesThatAnUnreadableBucketMayName) {
    TempDir dir;
    std::vector<Stored> stored;
    {
        auto store = open_store(dir.path());
        stored = fill_group(*store, 12, 10);
        ASSERT_TRUE(store->flush(true).ok());
    }
    const fs::path bucket = format_bucket_path(dir.path() / "immutable", 12, 0);
    std::uint32_t version = 0;
    {
        std::fstream f(bucket, std::ios::in | std::ios::out | std::ios::binary);
        f.read(reinterpret_cast<char*>(&version), 4);
        const std::uint32_t newer = 7;
        f.seekp(0);
        f.write(reinterpret_cast<const char*>(&newer), 4);
    }
    {
        auto store = open_store(dir.path());
        StoreMaintenance maintenance(store);
        std::optional<std::uint64_t> next;
        do {
            auto step = maintenance.compact(1, next, true);
            ASSERT_TRUE(step.ok());
            next = step.value();
        } while (next);
    }
    {
        std::fstream f(bucket, std::ios::in | std::ios::out | std::ios::binary);
        f.write(reinterpret_cast<const char*>(&version), 4);
    }
    auto store = open_store(dir.path());
    expect_all_readable(*store, stored);
}

TEST(Compaction, ReclaimsUnreferencedBytesAndKeepsLocalOnlyPayloads) {
    TempDir dir;
    auto store = open_store(dir.path());
    auto kept = fill_group(*store, 5, 20);
    // Content on the remote and old: size eviction may drop its payload.
    std::vector<Stored> remote;
    for (int i = 0; i < 20; ++i) {
        Stored s{address_of(5, static_cast<std::uint8_t>(100 + i), 5000 + i), payload_of(2000, 500 + i)};
        put(*store, s.address, s.payload);
        mark(*store, s.address, 0x40000, 1);
        remote.push_back(s);
    }
    ASSERT_TRUE(store->flush(true).ok());
    auto before = store->group(5).pack_store.total_size().value();
    StoreMaintenance maintenance(store);
    std::optional<std::uint64_t> next;
    int steps = 0;
    do {
        auto step = maintenance.compact(1, next, false);
        ASSERT_TRUE(step.ok());
        next = step.value();
        ++steps;
        if (next) {
            EXPECT_TRUE(maintenance.compact_resume_at() == next);
        }
    } while (next);
    EXPECT_EQ(steps, 32);
    EXPECT_FALSE(fs::exists(dir.path() / "immutable" / "compact"));
    expect_all_readable(*store, kept);
    EXPECT_LT(store->group(5).pack_store.total_size().value(), before);
    for (const auto& s : remote) {
        auto q = store->query(Context(), s.address, StoreMatch::MatchFull);
        ASSERT_TRUE(q.ok());  // the entry stays; only its local payload went
    }
}

// Puts and gets in the group under compaction go on while its pack files are sealed, copied
// and emptied: a payload written into a pack file just as compaction seals it is still there
// afterwards and after a restart, and a get never sees a payload missing or other bytes.
TEST(Compaction, PutsAndGetsDuringCompactionSeeEveryPayload) {
    TempDir dir;
    std::vector<Stored> stored;
    {
        auto store = open_store(dir.path());
        stored = fill_group(*store, 3, 20);
        ASSERT_TRUE(store->flush(true).ok());
        StoreMaintenance maintenance(store);
        std::atomic<bool> done{false};
        std::vector<Stored> added;
        std::thread putter([&] {
            for (std::uint64_t serial = 0; serial < 300; ++serial) {
                Stored s{address_of(3, static_cast<std::uint8_t>(serial), 50000 + serial),
                         payload_of(100 + serial % 400, serial)};
                put(*store, s.address, s.payload);
                added.push_back(s);
            }
            done = true;
        });
        std::atomic<int> bad_gets{0};
        std::thread getter([&] {
            while (!done.load() && bad_gets.load() < 5) {
                for (const auto& s : stored) {
                    auto got = store->get(Context(), s.address, StoreMatch::MatchFull);
                    const bool good = got.ok() && got.value().second == s.payload;
                    EXPECT_TRUE(good) << s.address.to_string() << ": "
                                      << (got.ok() ? "other bytes" : got.error().display());
                    if (!good) ++bad_gets;
                }
            }
        });
        bool failed = false;
        for (int passes = 0; !failed && (!done.load() || passes == 0); ++passes) {
            std::optional<std::uint64_t> next;
            do {
                auto step = maintenance.compact(1, next, false);
                failed = !step.ok();
                EXPECT_TRUE(step.ok()) << step.error().display();
                next = failed ? std::nullopt : step.value();
            } while (next);
        }
        putter.join();
        getter.join();
        ASSERT_FALSE(failed);
        stored.insert(stored.end(), added.begin(), added.end());
        expect_all_readable(*store, stored);
        ASSERT_TRUE(store->flush(true).ok());
    }
    auto store = open_store(dir.path());
    expect_all_readable(*store, stored);
}

TEST(Compaction, SkipsBelowTheThresholdAndStopsForGood) {
    auto store = open_store(std::nullopt);
    StoreMaintenance maintenance(store);
    EXPECT_FALSE(maintenance.compact_resume_at());
    EXPECT_FALSE(maintenance.compact(1ull << 40, std::nullopt, false).value());
    maintenance.compact_stop();
    EXPECT_FALSE(maintenance.compact(0, std::nullopt, false).value());
}

// Runs compaction passes until one ends.
void compact_fully(StoreMaintenance& maintenance) {
    std::optional<std::uint64_t> next;
    do {
        auto step = maintenance.compact(1, next, false);
        ASSERT_TRUE(step.ok()) << step.error().display();
        next = step.value();
    } while (next);
}

// Entries removed from memory must not come back from their old bucket file after a restart
// once compaction has given their pack space to other payloads: a bucket emptied by eviction or
// by healing loses its file.
TEST(Compaction, EntriesEmptiedFromABucketStayGoneAfterTheirSpaceIsReused) {
    for (const char* emptied_by : {"eviction", "healing"}) {
        SCOPED_TRACE(emptied_by);
        TempDir dir;
        constexpr std::uint8_t g = 0x5a;
        ImmutableStoreOptions options;
        options.flush_delay_secs = 0;
        options.initial_fan_out = 32;
        std::vector<store_test::Content> doomed, kept, later;
        for (std::uint64_t i = 0; i < 12; ++i) {
            doomed.push_back(routed_content(g, 400, 7000 + i, 32, 0));
            kept.push_back(routed_content(g, 400, 8000 + i, 32, 1));
            later.push_back(routed_content(g, 400, 9000 + i, 32, 2));
        }
        {
            auto opened = LocalImmutableStore::open(dir.path(), options);
            ASSERT_TRUE(opened.ok());
            auto store = std::move(opened).value();
            for (const auto& c : doomed) put(*store, c);
            for (const auto& c : kept) put(*store, c);
            ASSERT_TRUE(store->flush(true).ok());
            StoreMaintenance maintenance(store);
            if (std::string(emptied_by) == "eviction") {
                // Capacity 128732 gives 11 entries per bucket at 32 buckets; the doomed entries,
                // on the remote, all tie at the cut-off, so the whole bucket goes. The kept ones
                // are local only and stay (as they do through compaction's size eviction).
                for (const auto& c : doomed) mark(*store, c.address, 0x40000, 5);
                EXPECT_EQ(maintenance.evict(128732, true), 12u);
            } else {
                // Their payloads are damaged, so healing removes every doomed entry.
                auto& pack_store = store->group(g).pack_store;
                for (const auto& c : doomed) {
                    auto q = store->query(Context(), c.address, StoreMatch::MatchFull).value();
                    ASSERT_NE(q.first.flags & 0x100000u, 0u);
                }
                for (std::size_t i = 0; i < doomed.size(); ++i) {
                    ASSERT_TRUE(pack_store.obliterate(1, static_cast<std::uint32_t>(400 * i), 400));
                }
                ASSERT_TRUE(maintenance.verify(true).ok());
            }
            for (const auto& c : doomed) {
                EXPECT_EQ(store->exist(Context(), c.address, StoreMatch::MatchFull).value(), StoreMatch::MatchNone);
            }
            // Compaction moves what is left out of pack file 1 and empties it; new payloads then
            // take the space the doomed entries named.
            compact_fully(maintenance);
            for (const auto& c : later) put(*store, c);
            ASSERT_TRUE(store->flush(true).ok());
        }
        auto store = open_store(dir.path());
        for (const auto& c : doomed) {
            auto got = store->get(Context(), c.address, StoreMatch::MatchFull);
            EXPECT_FALSE(got.ok()) << "an emptied entry came back from its old bucket file";
        }
        for (const auto* set : {&kept, &later}) {
            for (const auto& c : *set) {
                auto got = store->get(Context(), c.address, StoreMatch::MatchFull);
                ASSERT_TRUE(got.ok()) << got.error().display();
                EXPECT_TRUE(got.value().second == c.payload);
            }
        }
    }
}

// Holds the first positional write of `length` bytes to a pack file until released, so that a
// test can act while compaction holds a copied payload that no entry names yet.
class PauseCopyWrite : public drav_storage::local::FileIo {
public:
    explicit PauseCopyWrite(std::size_t length) : length_(length) {}

    ssize_t pwrite(int fd, const void* data, std::size_t length, off_t offset) override {
        if (length == length_ && path_of(fd).find("/pack/") != std::string::npos) {
            std::unique_lock<std::mutex> guard(mutex_);
            if (!paused_) {
                paused_ = true;
                changed_.notify_all();
                changed_.wait(guard, [&] { return released_; });
            }
        }
        return FileIo::pwrite(fd, data, length, offset);
    }
    bool wait_paused(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, limit, [&] { return paused_; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    static std::string path_of(int fd) {
        char buf[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

    std::size_t length_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool paused_ = false;
    bool released_ = false;
};

// An obliteration that lands while compaction copies the payload leaves no copy of the
// content in any pack file.
TEST(Compaction, ObliterationDuringACopyLeavesNoCopyBehind) {
    TempDir dir;
    constexpr std::uint8_t g = 0x44;
    auto store = open_store(dir.path());
    auto target = routed_content(g, 777, 1);
    std::vector<store_test::Content> others;
    for (std::uint64_t i = 0; i < 10; ++i) others.push_back(routed_content(g, 300 + i, 50 + i));
    put(*store, target);
    for (const auto& c : others) put(*store, c);
    ASSERT_TRUE(store->flush(true).ok());
    StoreMaintenance maintenance(store);
    PauseCopyWrite pause(777);
    std::optional<Status<StoreError>> obliterated;
    {
        drav_storage::local::ScopedFileIo scope(pause);
        std::thread compactor([&] { compact_fully(maintenance); });
        const bool paused = pause.wait_paused(std::chrono::seconds(60));
        EXPECT_TRUE(paused) << "compaction never copied the payload";
        ObliterateCounts counts;
        std::thread obliterator([&] { obliterated = maintenance.obliterate(Context(), target.address, counts); });
        // Time for the obliteration to finish if nothing holds it back.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pause.release();
        compactor.join();
        obliterator.join();
    }
    ASSERT_TRUE(obliterated.has_value());
    ASSERT_TRUE(obliterated->ok()) << obliterated->error().display();
    EXPECT_EQ(store->query(Context(), target.address, StoreMatch::MatchFull).value().first.flags, 0x100u);
    EXPECT_FALSE(pack_files_hold(dir.path() / "immutable" / "index" / "44" / "pack", target.payload));
    for (const auto& c : others) {
        auto got = store->get(Context(), c.address, StoreMatch::MatchFull);
        ASSERT_TRUE(got.ok()) << got.error().display();
        EXPECT_TRUE(got.value().second == c.payload);
    }
}

}  // namespace
