#pragma once

// The neighbours the runtime host calls: the online client (streams and submits), the asset
// streaming (audio output, fetcher credentials), the
// performance trace with its capture, and the pick pass's readbacks. The player installs the
// real ones at start-up; tests install fakes. Whatever is not installed answers as a player
// without that service would: streams fail, nothing is fetched, nothing is traced.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nalvo/host/selection.h"
#include "nalvo/transport/live_update_client.h"
#include "nalvo/world/cooked_scene.h"
#include "render_scene.h"

namespace nalvo::runtime {

struct RuntimeAppState;

class AssetStreamingService {
 public:
  virtual ~AssetStreamingService() = default;
  // Stops and discards the current audio output voices.
  virtual void retire_audio_output() = 0;
  virtual void set_native_asset_bearer_token(const std::string& token) = 0;
  virtual void set_native_asset_request_scope(const VeskRequestScope& scope) = 0;
};

struct PerformanceCaptureOptions {
  std::string label;
  std::string categories;  // comma-separated
  std::uint32_t max_events = 120000;
};

struct PerformanceCaptureResult {
  bool success = false;
  std::string message;
  std::string summary_json;
  std::string trace_json;
};

class PerformanceTraceService {
 public:
  virtual ~PerformanceTraceService() = default;
  virtual void set_scope(const std::string& project, const std::string& workspace, const std::string& scene,
                         const std::string& runtime_instance_id) = 0;
  virtual void instant(const char* category, const char* name, std::uint64_t a, std::uint64_t b) = 0;
  virtual void scope_begin(const char* category, const char* name, std::uint64_t a, std::uint64_t b) = 0;
  virtual void scope_end(const char* category, const char* name) = 0;
  virtual bool capture_start(const PerformanceCaptureOptions& options, std::string* error) = 0;
  virtual PerformanceCaptureResult capture_stop() = 0;
  virtual bool capture_active() = 0;
};

struct HostServices {
  transport::LiveUpdateClient* live_updates = nullptr;
  AssetStreamingService* assets = nullptr;
  PerformanceTraceService* trace = nullptr;
  // The pick readbacks that finished since the last call (the pick pass's poll).
  std::function<std::vector<SokolGpuPickReadback>()> poll_gpu_pick_readbacks;
};

// Replaces the installed services; call before starting streams or workers. Not owned.
void install_host_services(HostServices services);
const HostServices& host_services();

// The trace calls the host makes; each does nothing without an installed trace.
void performance_trace_instant(const char* category, const char* name, std::uint64_t a, std::uint64_t b);
void performance_trace_set_scope(const std::string& project, const std::string& workspace, const std::string& scene,
                                 const std::string& runtime_instance_id);
bool performance_capture_start(const PerformanceCaptureOptions& options, std::string* error);
PerformanceCaptureResult performance_capture_stop();
bool performance_capture_active();

// A trace interval from construction to destruction.
class PerformanceTraceScope {
 public:
  PerformanceTraceScope(const char* category, const char* name, std::uint64_t a, std::uint64_t b);
  ~PerformanceTraceScope();
  PerformanceTraceScope(const PerformanceTraceScope&) = delete;
  PerformanceTraceScope& operator=(const PerformanceTraceScope&) = delete;

 private:
  PerformanceTraceService* trace_;
  const char* category_;
  const char* name_;
};

}  // namespace nalvo::runtime
