// The derived-artifact manifest: decode, re-encode, decode again.
#include "decode_harness.h"
#include "nalvo/cooked/derived_artifact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nalvo::ByteSpan input(data, size);
    // A manifest refused with std::runtime_error passes; once one has decoded, a refusal of its
    // re-encoded bytes is a finding, as is a differing second encoding.
    nalvo::fuzz::round_trip(
        input, [](nalvo::ByteSpan b) { return nalvo::decode_derived_artifact_manifest(b); },
        [](const std::vector<nalvo::DerivedArtifactDescriptor>& d) { return nalvo::encode_derived_artifact_manifest(d); });
    return 0;
}
