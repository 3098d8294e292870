// The derived-artifact recipe: decode, re-encode, decode again.
#include "decode_harness.h"
#include "nalvo/cooked/derived_artifact_recipe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const nalvo::ByteSpan input(data, size);
    // The two encodings are compared with each other, not with the input, so a recipe stored in
    // another accepted form still passes.
    nalvo::fuzz::round_trip(
        input, [](nalvo::ByteSpan b) { return nalvo::decode_derived_artifact_recipe(b); },
        [](const nalvo::DerivedArtifactRecipe& r) { return nalvo::encode_derived_artifact_recipe(r); });
    return 0;
}
