// Live-edit patches applied to a running world: the input is a cooked patch (made against
// the revision shown), the first byte also saying whether affected bodies are rebuilt. A
// patch the world refuses, or that throws, leaves the world's whole state as it was.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "decode_harness.h"
#include "fuzz_scene.h"
#include "nalvo/cooked/cooked_scene_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool rebuild_bodies = (data[0] & 1) != 0;
    nalvo::LiveEditPatch patch;
    try {
        patch = nalvo::decode_patch(nalvo::ByteSpan(data + 1, size - 1));
    } catch (const std::runtime_error&) {
        return 0;
    }
    nalvo::RuntimeWorld world;
    world.load_snapshot(nalvo::fuzz::fuzz_scene());
    world.tick(1.0f / 60.0f);
    // A patch made against another revision is refused before anything else is looked at.
    if ((data[0] & 2) == 0) patch.base_revision = world.revision();

    const nalvo::Bytes before = nalvo::test::state_bytes(world);
    bool applied = false;
    try {
        applied = world.apply_patch(patch, rebuild_bodies);
    } catch (const std::runtime_error&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz finding: the patch threw something else: %s\n", e.what());
        std::abort();
    }
    if (!applied && nalvo::test::state_bytes(world) != before) nalvo::fuzz::finding("a refused patch changed the world");
    if (applied) world.tick(1.0f / 60.0f);
    return 0;
}
