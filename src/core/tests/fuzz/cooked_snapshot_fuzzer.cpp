// The cooked scene snapshot: decode, re-encode, decode again.
#include "decode_harness.h"
#include "nalvo/cooked/cooked_scene_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nalvo::ByteSpan input(data, size);
    // Encoding runs inside the measured call too, so an oversized allocation by the encoder is
    // reported just like one by the decoder.
    nalvo::fuzz::round_trip(
        input, [](nalvo::ByteSpan b) { return nalvo::decode_snapshot(b); },
        [](const nalvo::CookedSceneSnapshot& s) { return nalvo::encode_snapshot(s); });
    return 0;
}
