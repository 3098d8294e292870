#include "nalvo/host/runtime_control.h"

#include <algorithm>
#include <cmath>

#include "nalvo/host/host_services.h"
#include "nalvo/host/runtime_app_state.h"
#include "nalvo/state/runtime_capsule.h"
#include "nalvo/state/runtime_capsule_json.h"
#include "nalvo/state/runtime_state_schema.h"
#include "renderer_diagnostics.h"
#include "view_state.h"

namespace nalvo::runtime {
namespace {

void fill_revision_and_tick_locked(const RuntimeAppState& s, SokolRuntimeControlResponse& response) {
  response.revision = s.world.revision();
  response.tick = s.world.simulation_tick();
}

void answer_with_capsule(const RuntimeCapsule& capsule, SokolRuntimeControlResponse& response) {
  response.capsule = encode_runtime_capsule(capsule);
  response.json = runtime_capsule_json(capsule, false);
  response.message = capsule.id;
  response.accepted = true;
}

void refresh_after_change_locked(RuntimeAppState& s) {
  s.view_state_dirty = true;
  s.input_ready = true;
  refresh_view_state_locked(s);
}

// Kinds 11 to 14: performance captures, served without the state lock. False when the
// response is final without revision and tick.
bool serve_profile_request(const SokolRuntimeControlRequest& request, SokolRuntimeControlResponse& response) {
  switch (request.kind) {
    case kRuntimeControlProfileCapabilities:
      response.accepted = true;
      response.message = "runtime rendering and performance capabilities";
      response.json = nalvo::render::renderer_profile_capabilities_json();
      return true;
    case kRuntimeControlProfileStart: {
      PerformanceCaptureOptions options;
      for (std::size_t i = 0; i < request.profile_categories.size(); ++i) {
        if (i > 0) options.categories += ",";
        options.categories += request.profile_categories[i];
      }
      options.label = request.profile_label.empty() ? "Vesk runtime profile" : request.profile_label;
      options.max_events = request.profile_max_events == 0 ? 120000 : request.profile_max_events;
      std::string error;
      response.accepted = performance_capture_start(options, &error);
      response.message = response.accepted ? "Vesk performance capture started" : error;
      response.json = nalvo::render::renderer_profile_capabilities_json();
      return true;
    }
    case kRuntimeControlProfileStop: {
      PerformanceCaptureResult result = performance_capture_stop();
      response.accepted = result.success;
      response.message = result.message;
      response.json = result.summary_json;
      response.capsule.assign(result.trace_json.begin(), result.trace_json.end());
      return true;
    }
    default: {  // mark
      if (!performance_capture_active()) {
        response.accepted = false;
        response.message = "no Vesk performance capture is active";
        return false;
      }
      const std::string name = request.profile_label.empty() ? "Agent marker" : request.profile_label;
      performance_trace_instant("runtime", name.c_str(), 0, 0);
      response.accepted = true;
      response.message = "performance marker recorded";
      response.json = nalvo::render::renderer_profile_capabilities_json();
      return true;
    }
  }
}

void serve_locked(RuntimeAppState& s, const SokolRuntimeControlRequest& request, SokolRuntimeControlResponse& response) {
  switch (request.kind) {
    case kRuntimeControlSchema:
      response.accepted = true;
      response.json = runtime_state_schema_json();
      response.message = "runtime schema";
      break;
    case kRuntimeControlQuery: {
      RuntimeQuery query;
      query.entity_ids = request.entity_ids;
      query.path_prefix = request.path_prefix;
      query.require_components = request.require_components;
      query.include_disabled = request.include_disabled;
      query.max_entities = request.max_entities == 0 ? 1024 : std::min<std::uint32_t>(request.max_entities, 10000);
      RuntimeQueryResult result = s.world.query_runtime(query);
      response.accepted = true;
      response.json = runtime_query_result_json(result);
      response.message = result.truncated ? "runtime query result was truncated" : "runtime query result";
      break;
    }
    case kRuntimeControlCapture: {
      RuntimeCapsule header;
      header.format_version = 3;
      header.runtime_id = s.client_id;
      header.runtime_instance_id = s.runtime_instance_id;
      header.project_id = s.project_id;
      header.workspace = s.workspace;
      header.scene_uri = s.scene_path;
      answer_with_capsule(s.world.capture_capsule(header, false), response);
      break;
    }
    case kRuntimeControlRestore: {
      if (request.capsule.empty()) {
        response.message = "restore requires a runtime capsule";
        break;
      }
      RuntimeCapsule capsule = decode_runtime_capsule(request.capsule);
      if (!capsule.project_id.empty() && !s.project_id.empty() && capsule.project_id != s.project_id) {
        response.message = "runtime capsule belongs to a different project";
        break;
      }
      const std::string capsule_workspace = capsule.workspace.empty() ? "main" : capsule.workspace;
      const std::string host_workspace = s.workspace.empty() ? "main" : s.workspace;
      if (!capsule.workspace.empty() && capsule_workspace != host_workspace) {
        response.message = "runtime capsule belongs to a different workspace";
        break;
      }
      std::string error;
      response.accepted = s.world.restore_capsule(capsule, &error);
      response.message = response.accepted ? "runtime state restored" : error;
      if (response.accepted) {
        s.runtime_paused = s.world.runtime_paused();
        refresh_after_change_locked(s);
      }
      break;
    }
    case kRuntimeControlPause:
      s.runtime_paused = true;
      s.world.set_runtime_paused(true);
      response.accepted = true;
      response.message = "runtime paused";
      break;
    case kRuntimeControlResume:
      s.runtime_paused = false;
      s.world.set_runtime_paused(false);
      response.accepted = true;
      response.message = "runtime resumed";
      break;
    case kRuntimeControlStep: {
      const std::uint32_t count = request.step_count == 0 ? 1 : std::min<std::uint32_t>(request.step_count, 600);
      const double wanted = request.fixed_delta_seconds;
      const float dt = std::isfinite(wanted) && wanted > 0.0 ? static_cast<float>(std::min(wanted, 0.25)) : 1.0f / 60.0f;
      s.world.step_runtime(count, dt);
      s.runtime_paused = true;
      s.world.set_runtime_paused(true);
      refresh_after_change_locked(s);
      response.accepted = true;
      response.message = "runtime stepped";
      break;
    }
    case kRuntimeControlSetObservationMode:
      if (request.observation_mode <= 2) {
        s.world.set_observation_mode(static_cast<RuntimeObservationMode>(request.observation_mode));
        response.accepted = true;
        response.message = "runtime observation mode updated";
      } else {
        response.message = "invalid runtime observation mode";
      }
      break;
    case kRuntimeControlStateAtTick:
      if (std::optional<RuntimeCapsule> capsule = s.world.recorded_state_at_or_before(request.tick)) {
        answer_with_capsule(*capsule, response);
      } else {
        response.message = "no recorded runtime checkpoint exists at or before that tick";
      }
      break;
    case kRuntimeControlCaptureFrame:
      response.message = "rendered frame capture is currently available from web Sokol players";
      break;
    default:
      break;
  }
}

}  // namespace

SokolRuntimeControlResponse sokol_renderer_runtime_control(const SokolRuntimeControlRequest& request) {
  RuntimeAppState& s = app_state();
  SokolRuntimeControlResponse response;
  try {
    if (request.kind >= kRuntimeControlProfileCapabilities && request.kind <= kRuntimeControlProfileMark) {
      if (!serve_profile_request(request, response)) return response;
      TimedStateLock lock("runtime-profile-position", s.mutex);
      fill_revision_and_tick_locked(s, response);
      return response;
    }
    TimedStateLock lock("runtime-control", s.mutex);
    serve_locked(s, request, response);
    fill_revision_and_tick_locked(s, response);
  } catch (const std::exception& error) {
    response.accepted = false;
    response.message = std::string("runtime control failed: ") + error.what();
  } catch (...) {
    response.accepted = false;
    response.message = "runtime control failed with an unknown exception";
  }
  return response;
}

}  // namespace nalvo::runtime
