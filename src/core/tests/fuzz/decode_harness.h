#pragma once
// What every cooked-format harness holds its decoder to: the decoder returns or throws
// std::runtime_error, nothing else; where an encoder exists, what decodes re-encodes to bytes
// that decode to the same value (compared through a second encoding, which is a pure
// function of the value); no single allocation larger than the input can describe (`expansion`
// bytes for each input byte, plus a fixed allowance), besides the fuzzer's own memory and time
// limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "allocation_probe.h"
#include "fuzz/fuzz_support.h"
#include "nalvo/binary_stream.h"

namespace nalvo::fuzz {

using vesk::fuzz::finding;

// Bytes one input byte may stand for unless a harness says more.
inline constexpr std::size_t kDefaultExpansion = 8;
inline constexpr std::size_t kAllowance = std::size_t{1} << 16;

// Runs `decode` on an input of `size` bytes; false when it refused the input as it should.
template <class Decode>
bool decodes(std::size_t size, std::size_t expansion, Decode&& decode) {
    bool decoded = false;
    nalvo::test::AllocationProbe probe;
    try {
        decode();
        decoded = true;
    } catch (const std::runtime_error&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz finding: decoder threw something else: %s\n", e.what());
        std::abort();
    }
    probe.stop();
    if (probe.largest() > expansion * size + kAllowance) {
        std::fprintf(stderr, "fuzz finding: %zu bytes asked for at once by an input of %zu\n", probe.largest(), size);
        std::abort();
    }
    return decoded;
}

// decode(x) succeeds => decode(encode(decode(x))) succeeds and encodes to the same bytes.
template <class Decode, class Encode>
void round_trip(ByteSpan input, Decode&& decode, Encode&& encode) {
    Bytes once;
    if (!decodes(input.size(), kDefaultExpansion, [&] { once = encode(decode(input)); })) return;
    Bytes twice;
    if (!decodes(once.size(), kDefaultExpansion, [&] { twice = encode(decode(ByteSpan(once))); }))
        finding("a re-encoded value does not decode");
    if (once != twice) finding("a re-encoded value decodes to a different value");
}

}  // namespace nalvo::fuzz
