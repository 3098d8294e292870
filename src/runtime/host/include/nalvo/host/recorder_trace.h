#pragma once

// The trace calls of the runtime host and of the renderer, recorded by the process-wide
// performance trace recorder: instants, counters, frame stamps and scopes, and the capture
// that the runtime control requests start and stop.

#include <memory>
#include <string>

#include "nalvo/host/host_services.h"
#include "nalvo/trace/performance_trace.h"
#include "renderer_services.h"

namespace nalvo::runtime {

class RecorderTrace final : public PerformanceTraceService, public nalvo::render::PerformanceTrace {
 public:
  explicit RecorderTrace(PerformanceTraceRecorder& recorder = performance_trace_recorder()) : recorder_(recorder) {}

  void set_scope(const std::string& project, const std::string& workspace, const std::string& scene,
                 const std::string& runtime_instance_id) override;
  void instant(const char* category, const char* name, std::uint64_t a, std::uint64_t b) override;
  // Scopes nest per thread: an end closes the innermost scope its thread began.
  void scope_begin(const char* category, const char* name, std::uint64_t a, std::uint64_t b) override;
  void scope_begin(const char* category, const char* name) override { scope_begin(category, name, 0, 0); }
  void scope_end(const char* category, const char* name) override;
  bool capture_start(const PerformanceCaptureOptions& options, std::string* error) override;
  PerformanceCaptureResult capture_stop() override;
  bool capture_active() override { return recorder_.active(); }

  void set_frame(std::uint64_t frame, std::uint64_t revision, std::uint64_t tick) override {
    recorder_.set_frame(frame, revision, tick);
  }
  void counter(const char* category, const char* name, double value) override { recorder_.counter(category, name, value); }
  std::string capture_capabilities_json() override { return recorder_.capabilities_json(); }

 private:
  PerformanceTraceRecorder& recorder_;
};

}  // namespace nalvo::runtime
