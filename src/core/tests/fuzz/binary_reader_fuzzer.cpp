// The binary reader alone, driven by a script of reads: the first byte says how many of the
// following bytes are reads (one kind a byte), the rest is what they read. Every read either
// consumes exactly its value or throws the reader's one message, consuming nothing but the
// length prefix of a value cut short; what was read, written back with the writer, is the
// bytes it was read from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "decode_harness.h"
#include "nalvo/binary_stream.h"

namespace {

using nalvo::fuzz::finding;

// One read of the script and the same value written back; false when the reader refused it.
bool length_prefixed(std::uint8_t kind) { return kind % 8 >= 4 && kind % 8 <= 6; }

bool read_one(std::uint8_t kind, nalvo::BinaryReader& reader, nalvo::BinaryWriter& writer) {
    switch (kind % 8) {
        case 0: writer.write_u8(reader.read_u8()); return true;
        case 1: writer.write_u16(reader.read_u16()); return true;
        case 2: writer.write_u32(reader.read_u32()); return true;
        case 3: writer.write_u64(reader.read_u64()); return true;
        case 4: writer.write_bytes(reader.read_bytes()); return true;
        case 5: writer.write_bytes(reader.read_bytes_view()); return true;
        case 6: writer.write_string(reader.read_string()); return true;
        default: {
            const std::uint64_t want = kind / 8;
            reader.require(want);
            if (reader.remaining() < want) finding("require passed with fewer bytes left than it was asked for");
            return true;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t reads = std::min<std::size_t>(data[0] % 32, size - 1);
    const std::uint8_t* script = data + 1;
    const nalvo::ByteSpan body(data + 1 + reads, size - 1 - reads);

    nalvo::BinaryReader reader(body);
    nalvo::BinaryWriter writer;
    std::uint64_t read_up_to = 0;  // the end of the last read that succeeded
    nalvo::fuzz::decodes(body.size(), 2, [&] {
        for (std::size_t i = 0; i < reads; ++i) {
            const std::uint64_t before = reader.position();
            try {
                read_one(script[i], reader, writer);
            } catch (const std::runtime_error& e) {
                if (std::strcmp(e.what(), nalvo::kBinaryReadExceededMessage) != 0) finding("the reader threw another message");
                const std::uint64_t left = body.size() - before;
                const std::uint64_t prefix = length_prefixed(script[i]) && left >= 4 ? 4 : 0;
                if (reader.position() != before + prefix) finding("a refused read consumed more than a length prefix");
                break;
            }
            read_up_to = reader.position();
            if (reader.position() + reader.remaining() != body.size()) finding("position and remaining disagree");
        }
    });
    const nalvo::Bytes& written = writer.bytes();
    if (written.size() != read_up_to || !std::equal(written.begin(), written.end(), body.begin()))
        finding("what was read does not write back to the bytes it came from");
    try {
        reader.require(reader.remaining());
    } catch (const std::runtime_error&) {
        finding("require refused exactly the bytes left");
    }
    try {
        reader.require(reader.remaining() + 1);
        finding("require passed one byte more than is left");
    } catch (const std::runtime_error&) {
    }
    return 0;
}
