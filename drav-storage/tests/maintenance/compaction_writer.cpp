// Stores rounds of content and compacts without pause until killed. Round r stores 24 payloads
// (content of (r, i), under its content hash), flushes durably and reports r + 1 on standard
// output, then runs a whole compaction pass, non-durable, as the background compactor does,
// with a size limit that leaves empty groups alone and moves every payload of the others.
// Groups are compacted one a step, so that a pass spends its time on compaction itself and
// the resume points between groups rather than on starting helper threads for empty groups.
// Usage: writer <directory> <first round>. The first round is the one after the last round any
// earlier writer reported: a killed writer may leave part of an unreported round behind (the
// delayed write stores entries without a durable flush), so what the directory holds cannot
// tell which rounds were acknowledged.
#include <cstdio>
#include <cstdlib>

#include "compaction_content.h"
#include "drav_storage/local/immutable_store.h"
#include "drav_storage/maintenance/store_maintenance.h"

using namespace drav_storage;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    local::ImmutableStoreOptions options;
    options.flush_delay_secs = 0;
    options.group_parallelism = 1;
    auto opened = local::LocalImmutableStore::open(std::filesystem::path(argv[1]), options);
    if (!opened.ok()) {
        std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
        return 1;
    }
    auto store = std::move(opened).value();
    maintenance::StoreMaintenance maintenance(store);
    // A pass starts above 1024 stored bytes and aims at 70 % of it: 2 bytes a group.
    constexpr std::uint64_t max_size = 1024;
    for (auto round = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));; ++round) {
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
            auto step = maintenance.compact(max_size, next, false);
            if (!step.ok()) return 1;
            next = step.value();
        } while (next);
    }
}
