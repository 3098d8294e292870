#pragma once

// Where the world's tick reports its trace intervals and counters: the performance capture
// plugs in here. A world without a sink reports nothing.

namespace nalvo {

class WorldTrace {
 public:
  virtual ~WorldTrace() = default;
  virtual void scope_begin(const char* category, const char* name) = 0;
  virtual void scope_end(const char* category, const char* name) = 0;
  virtual void counter(const char* category, const char* name, double value) = 0;
};

// One trace interval from construction to destruction; nothing without a sink.
class WorldTraceScope {
 public:
  WorldTraceScope(WorldTrace* trace, const char* category, const char* name)
      : trace_(trace), category_(category), name_(name) {
    if (trace_ != nullptr) trace_->scope_begin(category_, name_);
  }
  ~WorldTraceScope() {
    if (trace_ != nullptr) trace_->scope_end(category_, name_);
  }
  WorldTraceScope(const WorldTraceScope&) = delete;
  WorldTraceScope& operator=(const WorldTraceScope&) = delete;

 private:
  WorldTrace* trace_;
  const char* category_;
  const char* name_;
};

}  // namespace nalvo
