// The zlib-compressed asset payload: the recorded size as a u64, then the stream; the
// decoder returns or refuses, within the fuzzer's memory bound.
#include "decode_harness.h"
#include "nalvo/cooked/cooked_asset_payload.h"
#include "nalvo/world/cooked_scene.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nalvo::ByteSpan input(data, size);
    if (size < 8) return 0;
    nalvo::fuzz::decodes(size, 1100, [&] {
        nalvo::BinaryReader r(input);
        nalvo::CookedAssetBlob blob;
        blob.uncompressed_size = r.read_u64();
        blob.compressed_payload.assign(input.begin() + 8, input.end());
        nalvo::decompress_cooked_asset_payload(blob);
    });
    return 0;
}
