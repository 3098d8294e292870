// The mesh geometry payload (every version the decoder reads): decode, re-encode, decode
// again. A decoded vertex takes about 100 bytes from as little as one stream byte per block
// of packed data, so the bound is the vertex codec's expansion in decoded vertices.
#include "decode_harness.h"
#include "nalvo/payloads/mesh_geometry_payload.h"

namespace {

bool has_surface_topology(const nalvo::MeshGeometry& g) {
    return !g.adjacency.empty() || !g.patch_nodes.empty() || !g.patch_triangles.empty() || !g.triangle_patches.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nalvo::ByteSpan input(data, size);
    nalvo::Bytes once;
    if (!nalvo::fuzz::decodes(size, 4096, [&] {
            const nalvo::MeshGeometry g = nalvo::decode_mesh_geometry_payload(input);
            once = nalvo::encode_mesh_geometry_payload(g, has_surface_topology(g));
        }))
        return 0;
    nalvo::Bytes twice;
    if (!nalvo::fuzz::decodes(once.size(), 4096, [&] {
            const nalvo::MeshGeometry g = nalvo::decode_mesh_geometry_payload(once);
            twice = nalvo::encode_mesh_geometry_payload(g, has_surface_topology(g));
        }))
        nalvo::fuzz::finding("a re-encoded geometry does not decode");
    if (once != twice) nalvo::fuzz::finding("a re-encoded geometry decodes to another geometry");
    return 0;
}
