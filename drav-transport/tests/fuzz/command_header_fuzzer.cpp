// The QUIC command header and fragment record as a server sends them: every header decodes,
// in both forms, and encodes back to the bytes it came from; so does every fragment record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drav_transport/quic/command_header.h"

#include "fuzz/fuzz_support.h"

namespace {

using vesk::fuzz::finding;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace quic = drav_transport::quic;
    for (bool v4 : {true, false}) {
        const std::size_t length = v4 ? quic::CommandHeader::kV4Size : quic::CommandHeader::kV3Size;
        if (size < length) continue;
        const quic::CommandHeader header = quic::CommandHeader::decode(data, v4);
        if (header.size() != length || header.size_or_status > quic::SIZE_OR_STATUS_MASK) finding("a header decodes out of range");
        std::uint8_t out[quic::CommandHeader::kV4Size] = {};
        header.encode(out);
        if (std::memcmp(out, data, length) != 0) finding("a decoded header encodes to other bytes");
        if (!(quic::CommandHeader::decode(out, v4) == header)) finding("an encoded header decodes to another");
        (void)quic::command_name(header.cmd);
        (void)header.debug();
    }
    for (std::size_t at = 0; at + quic::FRAGMENT_WIRE_SIZE <= size; at += quic::FRAGMENT_WIRE_SIZE) {
        const drav_base::Fragment fragment = quic::decode_fragment(data + at);
        std::uint8_t out[quic::FRAGMENT_WIRE_SIZE];
        quic::encode_fragment(fragment, out);
        if (std::memcmp(out, data + at, quic::FRAGMENT_WIRE_SIZE) != 0) finding("a fragment record encodes to other bytes");
    }
    return 0;
}
