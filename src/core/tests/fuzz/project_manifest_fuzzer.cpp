// The manifest of a project package (project.json), read from a package on disk as the
// player opens one: its path values resolve inside the package or are refused, and a
// completed id is the id the manifest then reads back.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "decode_harness.h"
#include "nalvo/project/project.h"

namespace {

namespace fs = std::filesystem;

// One package for the whole run, removed at exit; never destroyed, so that the removal can
// still name it.
const fs::path& package() {
    static const fs::path* const path = [] {
        std::string pattern = (fs::temp_directory_path() / "manifest-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) nalvo::fuzz::finding("no temporary folder for the package");
        const auto* root = new fs::path(fs::path(pattern) / "Fuzz.nalvoproject");
        fs::create_directories(*root / "Scenes");
        std::atexit([] {
            std::error_code error;
            fs::remove_all(package().parent_path(), error);
        });
        return root;
    }();
    return *path;
}

void check_inside(const nalvo::Project& project, const std::string& value) {
    fs::path resolved;
    try {
        resolved = nalvo::project_path_inside_package(project, "mainScene", value);
    } catch (const std::runtime_error&) {
        return;
    }
    const fs::path relative = resolved.lexically_normal().lexically_relative(project.root);
    if (relative.empty() || *relative.begin() == "..") nalvo::fuzz::finding("a manifest path resolved outside the package");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& root = package();
    {
        std::ofstream out(nalvo::project_manifest_path(root), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    nalvo::fuzz::decodes(size, 8, [&] {
        const nalvo::Project project = nalvo::read_project(root);
        check_inside(project, project.manifest.main_scene);
        check_inside(project, project.manifest.drav_repository);
        const std::string id = nalvo::ensure_project_id(root);
        if (!nalvo::is_valid_project_id(id)) nalvo::fuzz::finding("the completed id is not a valid id");
        if (nalvo::read_project(root).manifest.id != id) nalvo::fuzz::finding("the manifest reads back another id");
    });
    return 0;
}
