#include "nalvo/host/recorder_trace.h"

#include <vector>

namespace nalvo::runtime {
namespace {

// The scopes each thread has open, innermost last.
thread_local std::vector<std::unique_ptr<PerformanceTraceRecorder::Scope>> open_scopes;

}  // namespace

void RecorderTrace::set_scope(const std::string& project, const std::string& workspace, const std::string& scene,
                              const std::string& runtime_instance_id) {
  recorder_.set_scope(project, workspace, scene, runtime_instance_id);
}

void RecorderTrace::instant(const char* category, const char* name, std::uint64_t a, std::uint64_t b) {
  recorder_.instant(category, name, a, b);
}

void RecorderTrace::scope_begin(const char* category, const char* name, std::uint64_t a, std::uint64_t b) {
  // The category and name are the callers' literals, which outlive the scope. Outside a
  // capture a scope records nothing, and costs no allocation either.
  open_scopes.push_back(recorder_.active() ? std::make_unique<PerformanceTraceRecorder::Scope>(recorder_, category, name, a, b)
                                           : nullptr);
}

void RecorderTrace::scope_end(const char*, const char*) {
  if (!open_scopes.empty()) open_scopes.pop_back();
}

bool RecorderTrace::capture_start(const PerformanceCaptureOptions& options, std::string* error) {
  TraceCaptureOptions o;
  o.label = options.label;
  o.categories = options.categories;
  o.max_events = options.max_events;
  return recorder_.start(o, error);
}

PerformanceCaptureResult RecorderTrace::capture_stop() {
  TraceCaptureResult r = recorder_.stop();
  PerformanceCaptureResult out;
  out.success = r.ok;
  out.message = std::move(r.message);
  out.summary_json = std::move(r.summary);
  out.trace_json = std::move(r.trace);
  return out;
}

}  // namespace nalvo::runtime
