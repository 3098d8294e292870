// "layer.toml" as a repository hands it over: a file that loads saves to a file that loads to
// the same layers, and one that does not load is refused with the load's error.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "drav_revision/layer/config.h"

#include "fuzz/fuzz_support.h"

namespace {

using vesk::fuzz::ScratchFolder;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace layer = drav_revision::layer;
    static const ScratchFolder scratch("drav-fuzz-layer-");
    const std::filesystem::path& folder = scratch.path;
    const std::filesystem::path file = folder / "layer.toml";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto loaded = layer::load_config(file);
    if (!loaded) return 0;
    const std::filesystem::path saved = folder / "saved.toml";
    if (!layer::save_config(saved, loaded.value())) {
        std::fprintf(stderr, "fuzz finding: a loaded layer list does not save\n");
        std::abort();
    }
    auto again = layer::load_config(saved);
    if (!again || !(again.value() == loaded.value())) {
        std::fprintf(stderr, "fuzz finding: the saved layer list loads %s:\n%s\n",
                     again ? "to another" : "with an error", layer::format_config(loaded.value()).c_str());
        std::abort();
    }
    return 0;
}
