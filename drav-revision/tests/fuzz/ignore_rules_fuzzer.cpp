// ".dravignore" rules, which come with a repository: the text before the first NUL byte is
// the rule file, read as the library reads it; each line after it is a path checked against
// the rules, as a file and as a folder. Loading and checking stay within the fuzzer's memory
// and time bounds whatever the patterns (brace sets, "**", long runs of wildcards).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "drav_revision/filter/filter.h"

#include "fuzz/fuzz_support.h"

namespace {

using vesk::fuzz::ScratchFolder;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace filter = drav_revision::filter;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view rules = input.substr(0, split);
    const std::string_view paths = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
    static const ScratchFolder scratch("drav-fuzz-ignore-");
    const std::filesystem::path file = scratch.path / ".dravignore";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(rules.data(), static_cast<std::streamsize>(rules.size()));
    }
    auto loaded = filter::load_filter(file, filter::RefusedLine::skip);
    if (!loaded) return 0;
    std::size_t at = 0;
    while (at <= paths.size() && !paths.empty()) {
        std::size_t end = paths.find('\n', at);
        if (end == std::string_view::npos) end = paths.size();
        const auto path = filter::RelativePath::parse(paths.substr(at, end - at));
        (void)loaded.value().excludes(path, false);
        (void)loaded.value().excludes(path, true);
        at = end + 1;
    }
    return 0;
}
