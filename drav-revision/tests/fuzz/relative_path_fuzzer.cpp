// Repository-relative paths from stored or remote data: a text judged safe joins the root to
// a path inside it with no ".." left, and a path read as given keeps its text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "drav_revision/util/path/relative_path.h"

namespace {

[[noreturn]] void finding(const char* what, std::string_view text) {
    std::fprintf(stderr, "fuzz finding: %s: \"%.*s\"\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace path = drav_revision::util::path;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const path::RelativePath parsed = path::RelativePath::parse(text);
    if (parsed.as_str() != text) finding("a parsed path changed its text", text);
    (void)path::RelativePath::new_from_initial_path(text);
    if (!path::is_safe_stored_path(text)) return 0;
    // A root that does not exist holds no symbolic link, so only the text decides.
    const std::filesystem::path root = "/nonexistent-fuzz-root/work";
    auto joined = path::to_checked_absolute_path(parsed, root);
    if (!joined) finding("a safe path is refused", text);
    const std::filesystem::path& absolute = joined.value();
    const std::string shown = absolute.lexically_normal().string();
    if (shown.rfind(root.string() + "/", 0) != 0) finding("a safe path leaves the root", text);
    for (const auto& part : absolute)
        if (part == "..") finding("a safe path keeps a \"..\"", text);
    return 0;
}
