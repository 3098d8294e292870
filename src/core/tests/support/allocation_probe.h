#pragma once

// The largest single allocation made through the global operator new while a probe runs.
// The test program replaces operator new to feed it (allocation_probe.cpp).

#include <cstddef>

namespace nalvo::test {

class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe() { stop(); }
  AllocationProbe(const AllocationProbe&) = delete;
  AllocationProbe& operator=(const AllocationProbe&) = delete;

  void stop();
  std::size_t largest() const;
};

}  // namespace nalvo::test
