// The physics mesh artifact: the decoder returns or refuses, within the fuzzer's memory bound.
#include "decode_harness.h"
#include "nalvo/cooked/physics_mesh_artifact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nalvo::ByteSpan input(data, size);
    nalvo::fuzz::decodes(size, nalvo::fuzz::kDefaultExpansion, [&] { nalvo::decode_physics_mesh_artifact(input, nalvo::StableAssetId{0}, 0); });
    return 0;
}
