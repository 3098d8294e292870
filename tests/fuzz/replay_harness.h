#pragma once
// The harnesses a replay program holds, by name (the registry cmake/Fuzz.cmake writes).
#include <cstddef>
#include <cstdint>

struct VeskFuzzHarness {
    const char* name;
    int (*run)(const std::uint8_t* data, std::size_t size);
};

extern const VeskFuzzHarness vesk_fuzz_harnesses[];
extern const std::size_t vesk_fuzz_harness_count;
