// The runtime capsule and its JSON view: a capsule that decodes re-encodes to bytes that
// decode to the same capsule, and both views of it (summary and details) are JSON an
// independent parser accepts.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "decode_harness.h"
#include "nalvo/state/runtime_capsule.h"
#include "nalvo/state/runtime_capsule_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nalvo::ByteSpan input(data, size);
    nalvo::fuzz::round_trip(input, nalvo::decode_runtime_capsule, nalvo::encode_runtime_capsule);

    nalvo::RuntimeCapsule capsule;
    if (!nalvo::fuzz::decodes(size, nalvo::fuzz::kDefaultExpansion, [&] { capsule = nalvo::decode_runtime_capsule(input); }))
        return 0;
    for (const bool details : {false, true}) {
        std::string json;
        // Every byte may become an escape of six characters, and the text doubles as it grows.
        nalvo::fuzz::decodes(size, 16, [&] {
            try {
                json = nalvo::runtime_capsule_json(capsule, details);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "fuzz finding: the JSON view threw: %s\n", e.what());
                std::abort();
            }
        });
        if (!nlohmann::json::accept(json)) {
            std::fprintf(stderr, "%s\n", json.c_str());
            nalvo::fuzz::finding("the JSON view of a capsule is not JSON");
        }
    }
    return 0;
}
