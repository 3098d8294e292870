// Pack-file entries as a bucket file names them: the first 32 bytes are the entry's data record
// (flags, payload size, content size, pack offset, pack file, access time), the rest is pack
// file 1 of the group. A payload reads, before the pack store resumes and after, as exactly the
// bytes at the entry's place or not at all, and never makes the store take more memory than the
// pack file holds; a compressed payload decodes to the content size it claims and encodes back
// to a payload that decodes to the same content.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "drav_storage/compression/compress.h"
#include "drav_storage/local/immutable_entry.h"
#include "drav_storage/local/pack_store.h"

#include "fuzz/fuzz_support.h"

namespace {

using vesk::fuzz::ScratchFolder;

namespace fs = std::filesystem;
using namespace drav_storage;

using vesk::fuzz::finding;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(local::ImmutableData)) return 0;
    local::ImmutableData entry;
    std::memcpy(&entry, data, sizeof entry);
    const std::uint8_t* pack = data + sizeof entry;
    const std::size_t pack_size = size - sizeof entry;

    static const ScratchFolder scratch("drav-fuzz-pack-");
    const fs::path& group = scratch.path;
    fs::remove_all(group);
    fs::create_directories(group / "pack");
    {
        std::ofstream out(group / "pack" / "1", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(pack), static_cast<std::streamsize>(pack_size));
    }
    const bool inside = entry.pack_file == 1 && std::uint64_t{entry.pack_offset} + entry.size_payload <= pack_size;
    local::PackStore store(group, 1);  // one pack file open for writing
    SharedBytes payload;
    for (int pass = 0; pass < 2; ++pass) {
        // The first read finds the store not yet resumed; the second after it resumed.
        if (pass == 1 && !store.resume()) finding("a pack store over one pack file does not resume");
        auto loaded = store.load(entry.pack_file, entry.pack_offset, entry.size_payload);
        if (entry.size_payload == 0) {
            if (!loaded || loaded.value().size() != 0) finding("an empty payload does not read as empty");
            continue;
        }
        if (loaded.ok() != inside) finding(inside ? "a payload inside the pack file does not read"
                                                  : "a payload beyond the pack file reads");
        if (!loaded) continue;
        if (loaded.value().size() != entry.size_payload ||
            std::memcmp(loaded.value().data(), pack + entry.pack_offset, entry.size_payload) != 0)
            finding("a payload reads as other bytes");
        payload = loaded.value();
    }
    const Fragment fragment{entry.flags, entry.size_payload, entry.size_content};
    if (!inside || !is_compressed(fragment)) return 0;
    auto decoded = decompress(fragment, payload.span());
    if (!decoded) return 0;
    const ByteBuffer& content = decoded.value().second;
    if (content.size() != entry.size_content) finding("a payload decodes to another size than its entry claims");
    if (is_compressed(decoded.value().first)) finding("a decoded payload is still marked compressed");
    for (std::uint32_t mode : {ModeLz4, ModeZstd}) {
        // The list bit and the codec bits are not the encoder's to keep.
        const Fragment plain{decoded.value().first.flags & ~0xFFu, static_cast<std::uint32_t>(content.size()),
                             content.size()};
        ByteBuffer output;
        output.reserve(compress_bound(content.size(), mode));
        auto encoded = compress_into(plain, std::span<const std::uint8_t>(content.data(), content.size()), mode,
                                     std::move(output));
        if (!encoded) continue;  // compression did not pay
        auto again = decompress(encoded.value().first, encoded.value().second.span());
        if (!again || again.value().second != content) finding("encoded content decodes otherwise");
    }
    return 0;
}
