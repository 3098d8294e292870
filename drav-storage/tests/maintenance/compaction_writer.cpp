// Stores rounds of content and compacts without pause until killed. Round r stores 24 payloads
// (content of (r, i), under its content hash), flushes durably and reports r on standard output,
// then runs a whole compaction pass, non-durable, as the background compactor does.
// Usage: writer <directory>.
#include <cstdio>

#include "compaction_content.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/maintenance/store_maintenance.h"

using namespace drav_storage;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    local::ImmutableStoreOptions options;
    options.flush_delay_secs = 0;
    auto opened = local::LocalImmutableStore::open(std::filesystem::path(argv[1]), options);
    if (!opened.ok()) {
        std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
        return 1;
    }
    auto store = std::move(opened).value();
    maintenance::StoreMaintenance maintenance(store);
    // Continue after the rounds an earlier writer completed.
    std::uint32_t round = 0;
    auto stored = [&](std::uint32_t r) {
        auto found = store->exist(drav_base::Context(), compaction_test::address_of(r, 0), StoreMatch::MatchFull);
        return found.ok() && found.value() == StoreMatch::MatchFull;
    };
    while (stored(round)) ++round;
    for (;; ++round) {
        for (std::uint32_t i = 0; i < compaction_test::per_round; ++i) {
            auto content = compaction_test::content_of(round, i);
            Fragment fragment{0, static_cast<std::uint32_t>(content.size()), content.size()};
            if (!store->put(drav_base::Context(), compaction_test::address_of(round, i), fragment,
                            SharedBytes(std::move(content)), false)
                     .ok()) {
                return 1;
            }
        }
        if (!store->flush(true).ok()) return 1;
        std::printf("%u\n", round + 1);
        std::fflush(stdout);
        std::optional<std::uint64_t> next;
        do {
            auto step = maintenance.compact(1, next, false);
            if (!step.ok()) return 1;
            next = step.value();
        } while (next);
    }
}
