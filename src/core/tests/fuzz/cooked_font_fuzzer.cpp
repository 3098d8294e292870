// The cooked font payload: decode, re-encode, decode again.
#include "decode_harness.h"
#include "nalvo/payloads/cooked_font_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nalvo::fuzz::round_trip(nalvo::ByteSpan(data, size), nalvo::decode_cooked_font_payload,
                            nalvo::encode_cooked_font_payload);
    return 0;
}
