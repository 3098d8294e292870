// The stored form of the captured runtime components is fixed: what capture writes for the
// fixture entity and for the entities of the capsule corpus, and what a restore of every cut
// of each state captures again, must stay byte for byte what is recorded in
// golden/runtime_component_bytes.txt. A change of how the codecs are written must leave that
// file as it is.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "golden_bytes.h"
#include "nalvo/state/runtime_capsule.h"
#include "nalvo/state/runtime_component_state.h"
#include "state_fixtures.h"

namespace nalvo {
namespace {

const StableEntityId kEntity{42};

// Every state of the list, as "<type> v<version> <hex>" joined by "|".
std::string states_text(const std::vector<RuntimeComponentState>& states) {
  std::string text;
  for (const RuntimeComponentState& state : states) {
    if (!text.empty()) text += "|";
    text += state.type + " v" + std::to_string(state.version) + " " + test::to_hex(state.bytes);
  }
  return text;
}

// Restores the states on a fresh entity and captures it again.
std::string recaptured(const std::vector<RuntimeComponentState>& states) {
  try {
    RuntimeRegistry registry;
    registry.ensure_entity(kEntity);
    restore_runtime_components(registry, kEntity, states);
    return "states:" + states_text(capture_runtime_components(registry, kEntity));
  } catch (const std::runtime_error& e) {
    return std::string("refused: ") + e.what();
  }
}

void add_entity(test::GoldenFile& golden, const std::string& name, const std::vector<RuntimeComponentState>& states) {
  golden.add(name + ".captured", "states:" + states_text(states));
  golden.add(name + ".recaptured", recaptured(states));
  for (const RuntimeComponentState& state : states) {
    // Every shorter encoding, as an older layout or a cut one, and one with a byte after its end.
    test::ResultDigest cuts;
    for (std::size_t size = 0; size < state.bytes.size(); ++size) {
      cuts.add(recaptured({RuntimeComponentState{state.type, state.version, Bytes(state.bytes.begin(),
                                                                                  state.bytes.begin() + static_cast<std::ptrdiff_t>(size))}}));
    }
    Bytes longer = state.bytes;
    longer.push_back(0xA5);
    cuts.add(recaptured({RuntimeComponentState{state.type, state.version, longer}}));
    golden.add(name + "." + state.type + ".cuts", cuts.text());
  }
}

TEST(RuntimeComponentBytes, CaptureWritesTheRecordedBytes) {
  test::GoldenFile golden(NALVO_RUNTIME_COMPONENT_BYTES_GOLDEN);

  RuntimeRegistry registry;
  test::add_every_runtime_component(registry, kEntity);
  add_entity(golden, "fixture", capture_runtime_components(registry, kEntity));

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(NALVO_RUNTIME_CAPSULE_CORPUS)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "the runtime capsule corpus is missing";
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const RuntimeCapsule capsule = decode_runtime_capsule(bytes);
    for (std::size_t i = 0; i < capsule.state.entities.size(); ++i) {
      add_entity(golden, "corpus_" + path.stem().string() + ".entity_" + std::to_string(i),
                 capsule.state.entities[i].components);
    }
  }
  golden.check();
}

}  // namespace
}  // namespace nalvo
