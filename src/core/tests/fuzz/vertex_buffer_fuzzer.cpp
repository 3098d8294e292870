// The vertex stream codec: twelve bits of vertex count and one of vertex size (any size, so
// invalid ones are tried too), then the stream. A stream that decodes into an exactly sized
// destination re-encodes as version 1 to a stream that decodes to the same vertices.
#include <cstdint>
#include <vector>

#include "decode_harness.h"
#include "nalvo/payloads/vertex_buffer_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t count = (data[0] | (std::size_t{data[1]} << 8)) & 0xFFF;
    const std::size_t vertex_size = data[2] + 1;
    const nalvo::ByteSpan stream(data + 3, size - 3);

    // Exactly sized, so that a write past the end is seen.
    std::vector<std::uint8_t> vertices(count * vertex_size);
    int result = 0;
    nalvo::fuzz::decodes(size, 2, [&] { result = nalvo::decode_vertex_buffer(vertices, count, vertex_size, stream); });
    if (result > 0) nalvo::fuzz::finding("the decoder returned a positive value");
    if (result != 0) return 0;
    if (vertex_size % 4 != 0 || vertex_size > 256) nalvo::fuzz::finding("a stream decoded for an invalid vertex size");

    std::vector<std::uint8_t> encoded(nalvo::vertex_buffer_v1_bound(count, vertex_size));
    encoded.resize(nalvo::encode_vertex_buffer_v1(encoded, vertices, count, vertex_size));
    if (encoded.empty()) nalvo::fuzz::finding("decoded vertices do not encode");
    std::vector<std::uint8_t> again(count * vertex_size);
    if (nalvo::decode_vertex_buffer(again, count, vertex_size, encoded) != 0)
        nalvo::fuzz::finding("a re-encoded stream does not decode");
    if (again != vertices) nalvo::fuzz::finding("a re-encoded stream decodes to other vertices");
    return 0;
}
