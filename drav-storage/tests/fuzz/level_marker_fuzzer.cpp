// Level markers of a group directory, as a crash may leave them: the first 16 bytes are the
// "level" file, the next 16 (when there are that many) "level.pending", and each further byte
// names a bucket whose ".new" file lies there. A marker that reads is a bucket count a group can
// have and writes back to a marker that reads the same. Recovery either completes the level
// change (the marker holds the pending count, the pending file is gone, every ".new" bucket below
// the count is in place) or fails and leaves the directory as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include "drav_storage/local/fan_out.h"

#include "fuzz/fuzz_support.h"

namespace {

using vesk::fuzz::ScratchFolder;

namespace fs = std::filesystem;
using namespace drav_storage::local;

using vesk::fuzz::finding;

void write_file(const fs::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Every file of the directory and its bytes.
std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        out[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

std::string bucket_name(unsigned bucket) {
    char name[16];
    std::snprintf(name, sizeof name, "index_%02x", bucket);
    return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const ScratchFolder scratch("drav-fuzz-level-");
    const fs::path& dir = scratch.path;
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_file(dir / "level", data, std::min<std::size_t>(size, 16));
    if (size > 16) write_file(dir / "level.pending", data + 16, std::min<std::size_t>(size - 16, 16));
    for (std::size_t at = 32; at < size; ++at) {
        const std::string name = bucket_name(data[at]) + ".new";
        write_file(dir / name, reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    }

    auto marker = read_level_marker(dir);
    if (marker && marker.value()) {
        const std::uint32_t count = *marker.value();
        if (!is_valid_bucket_count(count)) finding("a marker reads a bucket count no group can have");
        if (!write_level_marker(dir, count, false)) finding("a marker that reads does not write");
        auto again = read_level_marker(dir);
        if (!again || !again.value() || *again.value() != count) finding("a written marker reads otherwise");
    }

    const auto before = listing(dir);
    auto recovered = recover_level_transition(dir, false);
    const auto after = listing(dir);
    if (!recovered) {
        if (after != before) finding("a failed recovery changed the directory");
        return 0;
    }
    if (!recovered.value()) {
        if (after != before) finding("a recovery with nothing pending changed the directory");
        return 0;
    }
    const std::uint32_t count = *recovered.value();
    if (!is_valid_bucket_count(count)) finding("recovery completed to a bucket count no group can have");
    if (after.count("level.pending")) finding("a completed recovery left the pending marker");
    auto level = read_level_marker(dir);
    if (!level || !level.value() || *level.value() != count) finding("a completed recovery left another marker");
    for (const auto& [name, bytes] : before) {
        if (name.size() != 12 || name.compare(0, 6, "index_") != 0 || name.compare(8, 4, ".new") != 0) continue;
        const unsigned bucket = static_cast<unsigned>(std::stoul(name.substr(6, 2), nullptr, 16));
        if (bucket >= count) continue;
        const auto placed = after.find(name.substr(0, 8));
        if (after.count(name) || placed == after.end() || placed->second != bytes)
            finding("a completed recovery left a new bucket out of place");
    }
    return 0;
}
