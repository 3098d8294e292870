// KTX2 containers (raw, Zstandard and zlib levels, GPU formats and UASTC) and texture artifact
// fragments, prepared as the player prepares a downloaded texture, for a use the input's size
// picks (so UASTC files go to each transcode target): the reader returns or throws std::runtime_error,
// nothing else, and asks for no more at once than a zlib level's thousandfold expansion (a
// Zstandard level only as much as its frame declares).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <stdexcept>

#include "allocation_probe.h"
#include "nalvo/streaming/texture_artifact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nalvo::TextureRuntimeCapabilities caps;
    caps.rgba8 = caps.bc7 = caps.bc5 = caps.bc4 = caps.basis_uastc_transcode = true;
    nalvo::TextureArtifactMetadata metadata;
    metadata.semantic = static_cast<std::uint32_t>(size % 9);
    nalvo::test::AllocationProbe probe;
    try {
        nalvo::runtime::prepare_texture_artifact(std::span<const std::uint8_t>(data, size), metadata, caps);
    } catch (const std::runtime_error&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz finding: the reader threw something else: %s\n", e.what());
        std::abort();
    }
    probe.stop();
    if (probe.largest() > 1100 * size + (std::size_t{1} << 16)) {
        std::fprintf(stderr, "fuzz finding: %zu bytes asked for at once by an input of %zu\n", probe.largest(), size);
        std::abort();
    }
    return 0;
}
