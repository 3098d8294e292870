// Cooked scene snapshots loaded into a running world: the input is a cooked snapshot. A load
// that throws leaves the world's whole state as it was; a scene that loads runs a few ticks
// and captures its state.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "decode_harness.h"
#include "fuzz_scene.h"
#include "nalvo/cooked/cooked_scene_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nalvo::CookedSceneSnapshot snapshot;
    try {
        snapshot = nalvo::decode_snapshot(nalvo::ByteSpan(data, size));
    } catch (const std::runtime_error&) {
        return 0;
    }
    nalvo::RuntimeWorld world;
    world.load_snapshot(nalvo::fuzz::fuzz_scene());
    world.tick(1.0f / 60.0f);

    const nalvo::Bytes before = nalvo::test::state_bytes(world);
    try {
        world.load_snapshot(snapshot);
    } catch (const std::runtime_error&) {
        if (nalvo::test::state_bytes(world) != before) nalvo::fuzz::finding("a refused snapshot changed the world");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz finding: the load threw something else: %s\n", e.what());
        std::abort();
    }
    for (int i = 0; i < 3; ++i) world.tick(1.0f / 60.0f);
    (void)nalvo::test::state_bytes(world);
    return 0;
}
