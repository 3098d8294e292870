// The GPU mesh artifact and its vertex codec, whole artifacts and fragments of one: the
// decoder returns or refuses, asking for no more than the codec's thousandfold expansion.
#include "decode_harness.h"
#include "nalvo/cooked/gpu_mesh_artifact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nalvo::ByteSpan input(data, size);
    nalvo::fuzz::decodes(size, 1100, [&] { nalvo::decode_gpu_mesh_artifact(input, nalvo::StableAssetId{0}, 0); });
    return 0;
}
