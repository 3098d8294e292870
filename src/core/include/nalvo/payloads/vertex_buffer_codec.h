#pragma once

// The vertex stream codec that mesh geometry payloads use, in the published bitstream of
// its version 1: per block of vertices, each 4-byte channel is delta-coded as bytes or as
// 16-bit words, and each byte column is stored as zeros, literally, or as groups of 16
// values packed at 0, 1, 2, 4 or 8 bits with escaped outliers. The system library reads
// only version 0 streams, so version 1 lives here; version 0 streams are still handed to
// the library.

#include <cstddef>
#include <cstdint>
#include <span>

namespace nalvo {

// The largest stream encode_vertex_buffer_v1 can produce for these sizes.
std::size_t vertex_buffer_v1_bound(std::size_t vertex_count, std::size_t vertex_size);

// Encodes vertex_count vertices of vertex_size bytes (a multiple of 4, at most 256) as a
// version 1 stream at compression level 2. Returns the stream's size, or 0 when the sizes
// are invalid or the output is too small.
std::size_t encode_vertex_buffer_v1(std::span<std::uint8_t> output, std::span<const std::uint8_t> vertices,
                                    std::size_t vertex_count, std::size_t vertex_size);

// Decodes a version 0 or version 1 stream into exactly vertex_count * vertex_size bytes.
// Returns 0 on success and a negative value for a malformed stream, an unknown version or
// invalid sizes; the destination's contents are unspecified after a failure.
int decode_vertex_buffer(std::span<std::uint8_t> destination, std::size_t vertex_count, std::size_t vertex_size,
                         std::span<const std::uint8_t> stream);

}  // namespace nalvo
