// Writes rounds of records into a mutable store until killed. Round r stores, for every key,
// the value r + 1 (branch heads that move forward), flushes (durable every third round), and
// then reports r on standard output. Usage: writer <directory> <seed>.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "mutable_kill_keys.h"
#include "drav_storage/local/mutable_store.h"

using drav_base::Context;
using drav_base::Hash;
using mutable_kill_test::key_of;
using mutable_kill_test::kind_of;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::mt19937 rng(static_cast<unsigned>(std::atoi(argv[2])));
    auto opened = drav_storage::local::LocalMutableStore::open(std::filesystem::path(argv[1]), 0, 1, 1000);
    if (!opened.ok()) {
        std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
        return 1;
    }
    auto store = std::move(opened).value();
    // Resume where the previous writer stopped, so values only move forward.
    std::uint64_t round = 0;
    if (auto v = store->load(Context(), key_of(0), 0x10); v.ok()) std::memcpy(&round, v.value().bytes.data(), 8);
    constexpr std::uint32_t keys = 4000;
    for (;; ++round) {
        const std::uint32_t count = std::min<std::uint32_t>(keys, 400 + static_cast<std::uint32_t>(round) * 300);
        Hash value = Hash::from_u64(round + 1);
        for (std::uint32_t n = 0; n < count; ++n) {
            if (!store->store(Context(), key_of(n), value, kind_of(n)).ok()) return 1;
        }
        auto flushed = store->flush(rng() % 3 == 0);
        if (!flushed.ok()) {
            std::fprintf(stderr, "flush: %s\n", flushed.error().display().c_str());
            return 1;
        }
        std::printf("%llu %u\n", static_cast<unsigned long long>(round + 1), count);
        std::fflush(stdout);
    }
}
