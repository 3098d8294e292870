/*
 * Keeps one process-wide set of host services and forwards performance tracing and capture calls
 * to its trace service. While no trace service is installed, trace calls do nothing and a capture
 * start fails with a message, so callers need no check of their own.
 */
#include "nalvo/host/host_services.h"

namespace nalvo::runtime {
namespace {

HostServices installed;

}  // namespace

void install_host_services(HostServices services) { installed = std::move(services); }

// The reference leads to the one shared object, so a later install changes what its holders see.
const HostServices& host_services() { return installed; }

void performance_trace_instant(const char* category, const char* name, std::uint64_t a, std::uint64_t b) {
  if (installed.trace != nullptr) installed.trace->instant(category, name, a, b);
}

void performance_trace_set_scope(const std::string& project, const std::string& workspace, const std::string& scene,
                                 const std::string& runtime_instance_id) {
  if (installed.trace != nullptr) installed.trace->set_scope(project, workspace, scene, runtime_instance_id);
}

bool performance_capture_start(const PerformanceCaptureOptions& options, std::string* error) {
  if (installed.trace != nullptr) return installed.trace->capture_start(options, error);
  if (error != nullptr) *error = "Vesk performance capture is not available in this player";
  return false;
}

PerformanceCaptureResult performance_capture_stop() {
  if (installed.trace != nullptr) return installed.trace->capture_stop();
  PerformanceCaptureResult result;
  result.message = "no Vesk performance capture is active";
  return result;
}

bool performance_capture_active() { return installed.trace != nullptr && installed.trace->capture_active(); }

// trace_ keeps the service found at construction, so the destructor ends the scope on the service
// that began it, even if another was installed in between.
PerformanceTraceScope::PerformanceTraceScope(const char* category, const char* name, std::uint64_t a, std::uint64_t b)
    : trace_(installed.trace), category_(category), name_(name) {
  if (trace_ != nullptr) trace_->scope_begin(category_, name_, a, b);
}

PerformanceTraceScope::~PerformanceTraceScope() {
  if (trace_ != nullptr) trace_->scope_end(category_, name_);
}

}  // namespace nalvo::runtime
