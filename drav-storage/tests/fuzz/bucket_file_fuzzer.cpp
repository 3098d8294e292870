// Bucket index files as a store finds them on disk. The input is the file. The two readers of
// a bucket file (the in-place view and the load) agree on every entry and on every lookup;
// a loaded bucket writes back to a file that loads to the same index and entries; a file the
// load refuses is either kept (a newer or legacy layout) or reset, never half read.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "drav_storage/local/bucket_file_view.h"
#include "drav_storage/local/immutable_bucket.h"

#include "fuzz/fuzz_support.h"

namespace {

using vesk::fuzz::ScratchFolder;

using namespace drav_storage::local;

using vesk::fuzz::finding;

bool same_entry(const ImmutableStoreEntry& a, const ImmutableStoreEntry& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_lookup(const BucketLookup& a, const BucketLookup& b) {
    return a.found == b.found && a.insertion == b.insertion &&
           (a.found == drav_storage::StoreMatch::MatchNone || a.position == b.position);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchFolder scratch("drav-fuzz-bucket-");
    const std::filesystem::path& folder = scratch.path;
    const std::filesystem::path file = folder / "index_00";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const auto view = BucketFileView::open(file);
    auto loaded = deserialize_files(file);
    if (!loaded) {
        if (view) finding("the view reads a file the load refuses");
        return 0;
    }
    ImmutableStoreBucket bucket;
    bucket.index = loaded.value().index;
    bucket.entries = loaded.value().entries;
    bucket.loaded = true;
    if (view) {
        if (bucket.entries.empty()) finding("the view reads entries the load does not");
        for (std::size_t i = 0; i < bucket.index.size(); ++i) {
            const ImmutableStoreEntry entry = bucket.entries[bucket.index[i]];
            if (!same_entry(view->entry(i), entry)) finding("the view and the load read another entry");
            const drav_base::Context partition(entry.partition);
            for (auto depth : {drav_storage::StoreMatch::MatchHash, drav_storage::StoreMatch::MatchPartition,
                               drav_storage::StoreMatch::MatchFull}) {
                if (!same_lookup(view->lookup(partition, entry.address(), depth),
                                 lookup(bucket, partition, entry.address(), depth)))
                    finding("the view and the load answer a lookup otherwise");
            }
        }
    }
    if (bucket.entries.empty()) return 0;
    std::atomic<std::uint8_t> dirty{1};
    const std::filesystem::path written = folder / "index_01";
    if (!serialize_files(bucket, 5, written, false, dirty)) finding("a loaded bucket does not write");
    auto again = deserialize_files(written);
    if (!again || again.value().index != bucket.index || again.value().entries.size() != bucket.entries.size())
        finding("a written bucket loads otherwise");
    for (std::size_t i = 0; i < bucket.entries.size(); ++i)
        if (!same_entry(again.value().entries[i], bucket.entries[i])) finding("a written entry loads otherwise");
    return 0;
}
