#pragma once
// A project folder for the workspace tests: a manifest with a valid id and a main scene, in a
// temporary folder, with the remote variables cleared for the test's lifetime.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "drav_test/temp_dir.h"

namespace workspace_test {

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_all(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& failure) {
    return failure.what();
  }
  return {};
}

inline std::string manifest(const std::string& id, const std::string& extra = "") {
  return "{\n  \"version\": 1,\n  \"id\": \"" + id + "\",\n  \"name\": \"Test\",\n  \"mainScene\": \"Scenes/Main.usda\",\n" +
         extra + "  \"contentStore\": \"drav\"\n}\n";
}

// A project without a remote.
struct LocalProject {
  drav_test::TempDir dir{"vesk-workspace"};
  std::filesystem::path root = dir.path() / "Test.nalvoproject";
  LocalProject() {
    ::unsetenv("VESK_DRAV_REMOTE_URL");
    ::unsetenv("NALVO_DRAV_REMOTE_URL");
    write_all(root / "project.json", manifest("testproject0001"));
    write_all(root / "Scenes" / "Main.usda", "#usda 1.0\n");
  }
};

}  // namespace workspace_test
