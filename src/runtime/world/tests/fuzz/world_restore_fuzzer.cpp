// Capsules restored into a running world: the input is a capsule's bytes. A restore the world
// refuses leaves the world's whole state as it was; one it accepts leaves a world that runs
// and captures again.
#include <stdexcept>
#include <string>

#include "decode_harness.h"
#include "fuzz_scene.h"
#include "nalvo/state/runtime_capsule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nalvo::RuntimeCapsule capsule;
    try {
        capsule = nalvo::decode_runtime_capsule(nalvo::ByteSpan(data, size));
    } catch (const std::runtime_error&) {
        return 0;
    }
    nalvo::RuntimeWorld world;
    world.load_snapshot(nalvo::fuzz::fuzz_scene());
    world.tick(1.0f / 60.0f);

    const nalvo::Bytes before = nalvo::test::state_bytes(world);
    std::string error;
    if (!world.restore_capsule(capsule, &error)) {
        if (error.empty()) nalvo::fuzz::finding("a refused restore said nothing");
        if (nalvo::test::state_bytes(world) != before) nalvo::fuzz::finding("a refused restore changed the world");
        return 0;
    }
    world.tick(1.0f / 60.0f);
    (void)nalvo::test::state_bytes(world);
    return 0;
}
