// The authoring preview patch: decode, re-encode, decode again.
#include "decode_harness.h"
#include "nalvo/cooked/cooked_scene_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nalvo::ByteSpan input(data, size);
    nalvo::fuzz::round_trip(
        input, [](nalvo::ByteSpan b) { return nalvo::decode_authoring_preview(b); },
        [](const nalvo::AuthoringPreviewPatch& p) { return nalvo::encode_authoring_preview(p); });
    // libFuzzer takes 0 as an ordinary run, so a failed round trip has to show itself by stopping
    // the process.
    return 0;
}
