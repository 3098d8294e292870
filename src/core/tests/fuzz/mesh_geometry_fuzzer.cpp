// The mesh geometry payload (every version the decoder reads): decode, re-encode, decode
// again. Vertex values are lossy: the encoder quantizes positions to the bounds (an ulp may
// move on every pass at extreme magnitudes), and chooses what it writes (skin joints and
// weights) from the values before quantization. Without surface topology it also reorders
// triangles and vertices for rendering, and its index codec may rotate the corners of a
// triangle, winding kept. So a re-encoding in the layout the geometry asks for
// must decode to as many vertices and indices, and two re-encodings that keep the order
// (with the surface topology section) must agree on everything stored losslessly: indices,
// submeshes, material slots, skeleton, surface topology; triangles are compared from their
// smallest corner. A decoded vertex takes about 100
// bytes from as little as one stream byte per block of packed data, so the bound is the vertex
// codec's expansion in decoded vertices.
#include <algorithm>
#include <array>
#include <vector>

#include "decode_harness.h"
#include "nalvo/payloads/mesh_geometry_payload.h"

namespace {

constexpr std::size_t kExpansion = 4096;

bool has_surface_topology(const nalvo::MeshGeometry& g) {
    return !g.adjacency.empty() || !g.patch_nodes.empty() || !g.patch_triangles.empty() || !g.triangle_patches.empty();
}

// The input decoded into `g` and encoded again, in the layout it asks for unless
// `keep_order`; false when the decoder refused it.
bool reencode(nalvo::ByteSpan input, bool keep_order, nalvo::MeshGeometry& g, nalvo::Bytes& out) {
    return nalvo::fuzz::decodes(input.size(), kExpansion, [&] {
        g = nalvo::decode_mesh_geometry_payload(input);
        out = nalvo::encode_mesh_geometry_payload(g, keep_order || has_surface_topology(g));
    });
}

// Each triangle rotated to start at its smallest rotation; an index sequence of another
// length as it stands.
std::vector<std::uint32_t> triangles_from_smallest_corner(std::vector<std::uint32_t> indices) {
    if (indices.size() % 3 != 0) return indices;
    for (std::size_t t = 0; t < indices.size(); t += 3) {
        std::array<std::uint32_t, 3> best{indices[t], indices[t + 1], indices[t + 2]};
        for (int r = 1; r < 3; ++r) {
            const std::array<std::uint32_t, 3> rotated{indices[t + r], indices[t + (r + 1) % 3], indices[t + (r + 2) % 3]};
            if (rotated < best) best = rotated;
        }
        std::copy(best.begin(), best.end(), indices.begin() + static_cast<std::ptrdiff_t>(t));
    }
    return indices;
}

bool same_lossless_parts(const nalvo::MeshGeometry& a, const nalvo::MeshGeometry& b) {
    return a.vertices.size() == b.vertices.size() &&
           triangles_from_smallest_corner(a.indices) == triangles_from_smallest_corner(b.indices) && a.submeshes == b.submeshes &&
           a.material_slots == b.material_slots && a.skeleton_joints == b.skeleton_joints &&
           a.skinning_frames.size() == b.skinning_frames.size() && a.adjacency == b.adjacency &&
           a.patch_triangles == b.patch_triangles && a.triangle_patches == b.triangle_patches &&
           a.topology_version == b.topology_version;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nalvo::MeshGeometry decoded, reordered, kept;
    nalvo::Bytes once, twice, thrice;
    if (!reencode(nalvo::ByteSpan(data, size), false, decoded, once)) return 0;
    if (!reencode(once, true, reordered, twice)) nalvo::fuzz::finding("a re-encoded geometry does not decode");
    if (reordered.vertices.size() != decoded.vertices.size() || reordered.indices.size() != decoded.indices.size())
        nalvo::fuzz::finding("a re-encoded geometry has other vertex or index counts");
    if (!reencode(twice, true, kept, thrice)) nalvo::fuzz::finding("a twice re-encoded geometry does not decode");
    if (!same_lossless_parts(reordered, kept)) nalvo::fuzz::finding("a re-encoded geometry decodes to another geometry");
    return 0;
}
