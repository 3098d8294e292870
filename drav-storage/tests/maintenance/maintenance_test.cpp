// Obliteration, eviction and compaction of the local immutable store: what they remove, what
// they must never remove, and compaction interrupted by a full disk or a read error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>

#include "../fault_injection.h"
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

TEST(Obliterate, MarksTheEntryAndZeroesAnUnsharedPayload) {
    TempDir dir;
    auto store = open_store(dir.path());
    StoreMaintenance maintenance(store);
    Address a = address_of(1, 0, 1);
    put(*store, a, payload_of(100, 1));
    ObliterateCounts counts;
    ASSERT_TRUE(maintenance.obliterate(Context(), a, counts).ok());
    EXPECT_EQ(counts.entries.load(), 1u);
    EXPECT_EQ(counts.payloads.load(), 1u);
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
    std::vector<std::uint8_t> list;
    std::vector<Address> members;
    for (std::uint64_t i = 0; i < 3; ++i) {
        Address m = address_of(7, 0x10, 100 + i);
        put(*store, m, payload_of(64, i));
        members.push_back(m);
        append_list_entry(list, m);
    }
    Address self = address_of(7, 0x10, 1);
    // The list also names itself: that must neither hang nor recurse forever.
    append_list_entry(list, self);
    put(*store, self, SharedBytes(list), 1);
    ObliterateCounts counts;
    auto done = std::async(std::launch::async, [&] { return maintenance.obliterate(Context(), self, counts); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "obliterate hangs";
    auto result = done.get();
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(counts.entries.load(), 4u);
    for (const auto& m : members) {
        EXPECT_EQ(store->query(Context(), m, StoreMatch::MatchFull).value().first.flags, 0x100u);
    }
    EXPECT_EQ(store->query(Context(), self, StoreMatch::MatchFull).value().first.flags, 0x100u);
}

TEST(Obliterate, CompressedFragmentListIsReadDecompressed) {
    auto store = open_store(std::nullopt);
    StoreMaintenance maintenance(store);
    std::vector<std::uint8_t> list;
    std::vector<Address> members;
    for (std::uint64_t i = 0; i < 20; ++i) {
        Address m = address_of(8, 0, 200 + i);
        put(*store, m, payload_of(48, i));
        members.push_back(m);
        append_list_entry(list, m);
    }
    Fragment leaf{0, static_cast<std::uint32_t>(list.size()), list.size()};
    std::vector<std::uint8_t> out;
    out.reserve(compress_bound(list.size(), ModeZstd));
    auto packed = compress_into(leaf, list, ModeZstd, std::move(out));
    ASSERT_TRUE(packed.ok());
    Fragment stored = packed.value().first;
    ASSERT_NE(stored.flags & 0xFEu, 0u) << "the list must be kept compressed for this test";
    stored.flags |= 1;
    Address holder = address_of(8, 0, 1);
    ASSERT_TRUE(store->put(Context(), holder, stored, packed.value().second, false).ok());
    ObliterateCounts counts;
    auto result = maintenance.obliterate(Context(), holder, counts);
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(counts.entries.load(), 21u);
    for (const auto& m : members) {
        EXPECT_EQ(store->query(Context(), m, StoreMatch::MatchFull).value().first.flags, 0x100u);
    }
}

TEST(Obliterate, MissingListedFragmentLeavesTheListEntry) {
    auto store = open_store(std::nullopt);
    StoreMaintenance maintenance(store);
    Address present = address_of(2, 0, 10);
    put(*store, present, payload_of(32, 3));
    std::vector<std::uint8_t> list(present.hash.bytes.begin(), present.hash.bytes.end());
    list.resize(40);
    Address missing = address_of(2, 0, 11);
    list.insert(list.end(), missing.hash.bytes.begin(), missing.hash.bytes.end());
    list.resize(100);  // 2 records; the last 20 bytes are ignored
    Address holder = address_of(2, 0, 12);
    put(*store, holder, SharedBytes(list), 1);
    ObliterateCounts counts;
    auto result = maintenance.obliterate(Context(), holder, counts);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().display().find("Failed to obliterate immutable " + holder.to_string() + "."),
              std::string::npos)
        << result.error().display();
    EXPECT_EQ(counts.entries.load(), 1u);
    EXPECT_EQ(store->query(Context(), holder, StoreMatch::MatchFull).value().first.flags & 0x100u, 0u);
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

}  // namespace
