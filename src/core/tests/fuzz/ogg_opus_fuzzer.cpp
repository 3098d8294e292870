// Ogg Opus streams: the sniffer, inspect, the whole decode, range decodes and a page slice.
// A stream that decodes has been inspected, with as many samples as inspect counted; a range
// decode gives no more than it was asked for.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "nalvo/audio/ogg_opus_codec.h"

#include "fuzz/fuzz_support.h"

namespace {

using vesk::fuzz::finding;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)nalvo::is_ogg_opus(bytes);
    nalvo::OggOpusInfo info;
    std::string error;
    const bool inspected = nalvo::inspect_ogg_opus(bytes, info, &error);
    const auto clip = nalvo::decode_ogg_opus(bytes, nullptr, &error);
    if (clip) {
        if (!inspected) finding("a stream that decodes does not inspect");
        if (clip->samples.size() != info.frame_count * info.channels) finding("decode and inspect disagree on length");
    }
    if (!inspected) return 0;
    for (std::uint64_t first : {std::uint64_t{0}, info.frame_count / 2}) {
        const std::vector<float> range = nalvo::decode_ogg_opus_range(bytes, info, first, 2000, &error);
        if (range.size() > 2000u * info.channels) finding("a range decode gives more than it was asked for");
    }
    (void)nalvo::decode_ogg_opus_page_slice(bytes, info, 0, 0, 500, &error);
    return 0;
}
