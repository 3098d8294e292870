#pragma once

// Runtime control requests from the service, the shell's comment mode and repro restore:
// schema, query, capture, restore, pause, resume, step, observation mode, recorded state,
// and performance captures.

#include <cstdint>
#include <string>
#include <vector>

#include "nalvo/world/stable_id.h"

namespace nalvo::runtime {

enum : std::uint32_t {
  kRuntimeControlUnspecified = 0,
  kRuntimeControlSchema = 1,
  kRuntimeControlQuery = 2,
  kRuntimeControlCapture = 3,
  kRuntimeControlRestore = 4,
  kRuntimeControlPause = 5,
  kRuntimeControlResume = 6,
  kRuntimeControlStep = 7,
  kRuntimeControlSetObservationMode = 8,
  kRuntimeControlStateAtTick = 9,
  kRuntimeControlCaptureFrame = 10,
  kRuntimeControlProfileCapabilities = 11,
  kRuntimeControlProfileStart = 12,
  kRuntimeControlProfileStop = 13,
  kRuntimeControlProfileMark = 14,
};

struct SokolRuntimeControlRequest {
  std::uint32_t kind = 0;
  std::vector<StableEntityId> entity_ids;
  std::string path_prefix;
  std::vector<std::string> require_components;
  bool include_disabled = false;
  std::uint32_t max_entities = 1024;
  std::uint32_t step_count = 1;
  double fixed_delta_seconds = 1.0 / 60.0;
  std::vector<std::uint8_t> capsule;
  std::uint64_t tick = 0;
  std::uint32_t observation_mode = 0;
  std::uint32_t settle_frames = 2;
  bool wait_for_assets = true;
  std::uint32_t asset_timeout_ms = 5000;
  std::uint64_t minimum_revision = 0;
  std::uint32_t profile_max_events = 120000;
  std::vector<std::string> profile_categories;
  std::string profile_label;
};

struct SokolRuntimeControlResponse {
  bool accepted = false;
  std::string message;
  std::uint64_t revision = 0;
  std::uint64_t tick = 0;
  std::string json;
  std::vector<std::uint8_t> capsule;
};

// Never throws: a failure while serving becomes a refused response whose message says why.
SokolRuntimeControlResponse sokol_renderer_runtime_control(const SokolRuntimeControlRequest& request);

}  // namespace nalvo::runtime
