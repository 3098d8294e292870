// The mesh geometry payload (every version the decoder reads): decode, re-encode, decode
// again. The encoder quantizes, chooses what it writes (skin weights, for one) from the
// values before quantization, and, without surface topology, reorders triangles and
// vertices for rendering. So the first re-encoding, in the layout the geometry asks for,
// must decode to as many vertices and indices; from there on, re-encoded with the surface
// topology section (which keeps the order), the bytes are a fixed point. A decoded vertex
// takes about 100 bytes from as little as one stream byte per block of packed data, so the
// bound is the vertex codec's expansion in decoded vertices.
#include "decode_harness.h"
#include "nalvo/payloads/mesh_geometry_payload.h"

namespace {

constexpr std::size_t kExpansion = 4096;

struct Counts {
    std::size_t vertices = 0;
    std::size_t indices = 0;
};

bool has_surface_topology(const nalvo::MeshGeometry& g) {
    return !g.adjacency.empty() || !g.patch_nodes.empty() || !g.patch_triangles.empty() || !g.triangle_patches.empty();
}

// The input decoded and encoded again, in the layout it asks for unless `keep_order`; false
// when the decoder refused it.
bool reencode(nalvo::ByteSpan input, bool keep_order, nalvo::Bytes& out, Counts& counts) {
    return nalvo::fuzz::decodes(input.size(), kExpansion, [&] {
        const nalvo::MeshGeometry g = nalvo::decode_mesh_geometry_payload(input);
        counts = {g.vertices.size(), g.indices.size()};
        out = nalvo::encode_mesh_geometry_payload(g, keep_order || has_surface_topology(g));
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Counts decoded, reordered, kept;
    nalvo::Bytes once;
    if (!reencode(nalvo::ByteSpan(data, size), false, once, decoded)) return 0;
    nalvo::Bytes twice;
    if (!reencode(once, true, twice, reordered)) nalvo::fuzz::finding("a re-encoded geometry does not decode");
    if (reordered.vertices != decoded.vertices || reordered.indices != decoded.indices)
        nalvo::fuzz::finding("a re-encoded geometry has other vertex or index counts");
    nalvo::Bytes thrice;
    if (!reencode(twice, true, thrice, kept)) nalvo::fuzz::finding("a twice re-encoded geometry does not decode");
    if (twice != thrice) nalvo::fuzz::finding("a re-encoded geometry decodes to another geometry");
    return 0;
}
