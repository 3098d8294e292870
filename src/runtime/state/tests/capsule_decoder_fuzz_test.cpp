// A bounded mutation loop over the capsule decoder: every mutated input either decodes or
// fails with a runtime error, and no single allocation made while decoding is larger than
// a small multiple of the input (counts in the data never size an allocation up front).

#include <gtest/gtest.h>

#include <random>

#include "allocation_probe.h"

#include "nalvo/state/runtime_capsule.h"
#include "nalvo/state/runtime_capsule_json.h"
#include "state_fixtures.h"

namespace nalvo {
namespace {

Bytes mutate(const Bytes& seed, std::mt19937& random) {
  Bytes bytes = seed;
  const int edits = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < edits && !bytes.empty(); ++i) {
    const std::size_t at = random() % bytes.size();
    switch (random() % 6) {
      case 0:  // flip a bit
        bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
        break;
      case 1:  // a random byte
        bytes[at] = static_cast<std::uint8_t>(random());
        break;
      case 2:  // a huge little-endian count or length
        for (std::size_t k = 0; k < 4 && at + k < bytes.size(); ++k) bytes[at + k] = k == 3 ? 0x7F : 0xFF;
        break;
      case 3:  // cut the tail
        bytes.resize(at);
        break;
      case 4:  // drop a run
        bytes.erase(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + 1 + random() % 16));
        break;
      default:  // insert a run
        bytes.insert(bytes.begin() + at, 1 + random() % 16, static_cast<std::uint8_t>(random()));
        break;
    }
  }
  return bytes;
}

TEST(CapsuleDecoderFuzz, MutatedCapsulesFailCleanlyWithinInputBoundedAllocations) {
  const Bytes seed = encode_runtime_capsule(test::full_capsule());
  std::mt19937 random(20261216);
  int decoded = 0;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    const Bytes input = mutate(seed, random);
    test::AllocationProbe probe;
    try {
      const RuntimeCapsule capsule = decode_runtime_capsule(input);
      probe.stop();
      ++decoded;
      // What decodes also renders and re-encodes, and its component lists decode or fail
      // cleanly too.
      for (const RuntimeEntityState& entity : capsule.state.entities) {
        try {
          decode_runtime_components(entity.components);
        } catch (const std::runtime_error&) {
        }
      }
      EXPECT_FALSE(runtime_capsule_json(capsule, true).empty());
      EXPECT_EQ(decode_runtime_capsule(encode_runtime_capsule(capsule)).state.entities.size(),
                capsule.state.entities.size());
    } catch (const std::runtime_error&) {
      probe.stop();
    }
    // Vectors grow by doubling over entries of at least a dozen input bytes each.
    EXPECT_LE(probe.largest(), 16 * input.size() + 4096) << "iteration " << iteration;
  }
  EXPECT_GT(decoded, 0);
}

}  // namespace
}  // namespace nalvo
