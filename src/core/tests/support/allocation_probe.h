#pragma once

// The largest single allocation made through the global allocation functions while a probe
// runs. Every test program that links the probe has its global operator new replaced to
// feed it (allocation_probe.cpp); decoder tests use it to show that a damaged input never
// makes a decoder ask for memory far beyond what the input can describe.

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
