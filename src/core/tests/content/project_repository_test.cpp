/*
 * Checks how a project's remote, repository folder and repository URL are worked out from the
 * environment, project.json and .drav/config.toml. The tests rewrite those inputs between calls
 * and expect the next call to see the change. Environment variables belong to the whole process,
 * so the fixture clears them first and puts them back at the end.
 */
#include "nalvo/project/project_repository.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "drav_test/temp_dir.h"
#include "nalvo/project/project.h"

namespace nalvo {
namespace {

void write_all(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ScopedUnsetRemote {
 public:
  ScopedUnsetRemote() {
    for (const char* name : {"VESK_DRAV_REMOTE_URL", "NALVO_DRAV_REMOTE_URL"}) {
      // The value is copied before unsetenv, which may invalidate the pointer getenv gave.
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  ~ScopedUnsetRemote() {
    ::unsetenv("VESK_DRAV_REMOTE_URL");
    ::unsetenv("NALVO_DRAV_REMOTE_URL");
    // Variables that were unset before have no entry here, so the unsetenv calls above are what
    // removes a test's own settings.
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

class ProjectRepositoryTest : public ::testing::Test {
 protected:
  ScopedUnsetRemote environment;
  drav_test::TempDir dir{"project-repo"};
  std::filesystem::path package = dir.path() / "Demo.nalvoproject";
};

TEST_F(ProjectRepositoryTest, RemoteComesFromEnvironmentThenManifestThenConfig) {
  write_all(package / "project.json", R"({"dravRepository": "repo", "dravRemoteURL": "https://manifest"})");
  // The config belongs to the repository, which the manifest puts in "repo", not in the package
  // root.
  write_all(package / "repo" / ".drav" / "config.toml", "remote_url = \"https://config\"\n");
  EXPECT_EQ(project_drav_remote_url(package), "https://manifest");
  ::setenv("NALVO_DRAV_REMOTE_URL", "https://nalvo", 1);
  ::setenv("VESK_DRAV_REMOTE_URL", "", 1);
  EXPECT_EQ(project_drav_remote_url(package), "https://nalvo") << "an empty variable is ignored";
  ::setenv("VESK_DRAV_REMOTE_URL", "https://vesk", 1);
  EXPECT_EQ(project_drav_remote_url(package), "https://vesk");
  ::unsetenv("VESK_DRAV_REMOTE_URL");
  ::unsetenv("NALVO_DRAV_REMOTE_URL");
  write_all(package / "project.json", R"({"dravRepository": "repo"})");
  EXPECT_EQ(project_drav_remote_url(package), "https://config");
  EXPECT_TRUE(project_has_drav_remote(package));
  std::filesystem::remove(package / "repo" / ".drav" / "config.toml");
  EXPECT_EQ(project_drav_remote_url(package), "");
  EXPECT_FALSE(project_has_drav_remote(package));
  EXPECT_FALSE(project_has_drav_remote(dir.path() / "missing.nalvoproject")) << "errors mean no remote";
  EXPECT_THROW(project_drav_remote_url(dir.path() / "missing.nalvoproject"), std::runtime_error);
}

TEST_F(ProjectRepositoryTest, ConfigLinesAreReadPlainly) {
  // Lines are matched without TOML rules: sections are ignored, and the first remote_url wins even
  // if it is empty. A # cuts the line before quotes are looked at, so a quoted value with a #
  // inside loses its closing quote and keeps the opening one.
  const struct {
    std::string config;
    std::string remote;
  } cases[] = {
      {"remote_url = \"https://a/b\" # the remote\n", "https://a/b"},
      {"remote_url = https://a/b\n", "https://a/b"},
      {"  remote_url=\t\"https://a#b\"\n", "\"https://a"},
      {"# remote_url = \"https://commented\"\nremote_url = \"x\"", "x"},
      {"[section]\nremote_url = \"in-section\"\n", "in-section"},
      {"remote_url = \"\"\nremote_url = \"second\"\n", ""},
      {"remote = \"x\"\nremote_urls = \"y\"\n", ""},
      {"remote_url \"no equals\"\n", ""},
      {"remote_url = \"\r\n", "\""},
  };
  // With no dravRepository the config is looked for in the package itself, and with no remote in
  // the manifest it decides the result.
  write_all(package / "project.json", "{}");
  for (const auto& c : cases) {
    write_all(package / ".drav" / "config.toml", c.config);
    EXPECT_EQ(project_drav_remote_url(package), c.remote) << c.config;
  }
}

TEST_F(ProjectRepositoryTest, RepositoryPath) {
  // "." and the empty value both mean the package; the others are joined to it and normalised, so
  // "a/../b" ends at b.
  const struct {
    std::string value;
    std::filesystem::path expected;
  } cases[] = {
      {".", package}, {"", package}, {"repo/", package / "repo"}, {"a/../b", package / "b"},
  };
  for (const auto& c : cases) {
    write_all(package / "project.json", "{\"dravRepository\": \"" + c.value + "\"}");
    EXPECT_EQ(project_drav_repository_path(package), c.expected) << c.value;
    EXPECT_EQ(project_drav_repository_path(dir.path() / "." / "Demo.nalvoproject"), c.expected) << c.value;
  }
}

TEST_F(ProjectRepositoryTest, RepositoryUrls) {
  EXPECT_EQ(project_drav_repository_url_for_id("https://r///", "abcdefghijkl"), "https://r/abcdefghijkl");
  // Nothing is left of this remote once its slashes are cut, so the result is empty before the bad
  // id can cause an error.
  EXPECT_EQ(project_drav_repository_url_for_id("///", "not valid"), "");
  EXPECT_THROW(project_drav_repository_url_for_id("https://r", "short"), std::runtime_error);

  // Without a valid id the project is named after its folder.
  const struct {
    std::string folder;
    std::string name;
  } folders[] = {
      {"My Game (2)", "MyGame2"}, {"Demo.nalvoproject", "Demo"}, {"a.b-c_d.nalvoproj", "a.b-c_d"}, {"(( ))", "VeskProject"},
  };
  for (const auto& f : folders) {
    const std::filesystem::path project = dir.path() / f.folder;
    // "short" is under the 12-character minimum for an id, so the folder name is used: "My Game
    // (2)" loses its spaces and brackets, a package extension goes, and if nothing remains the
    // name is VeskProject.
    write_all(project / "project.json", "{\"id\": \"short\"}");
    EXPECT_EQ(project_drav_repository_url_for_remote(project, "https://r/"), "https://r/" + f.name) << f.folder;
  }
  // This folder does not exist, and an unreadable manifest falls back to the folder name too.
  EXPECT_EQ(project_drav_repository_url_for_remote(dir.path() / "Unread Folder", "https://r"), "https://r/UnreadFolder");
  EXPECT_EQ(project_drav_repository_url_for_remote(dir.path() / "x", "//"), "");

  write_all(package / "project.json", R"({"id": "abcdefghijkl", "dravRemoteURL": "https://m"})");
  EXPECT_EQ(project_drav_repository_url(package), "https://m/abcdefghijkl");
  write_all(package / "project.json", R"({"id": "abcdefghijkl", "dravRepositoryURL": "https://explicit/x"})");
  // An explicit URL is taken as it stands and needs no remote.
  EXPECT_EQ(project_drav_repository_url(package), "https://explicit/x");
  write_all(package / "project.json", R"({"id": "abcdefghijkl"})");
  EXPECT_EQ(project_drav_repository_url(package), "") << "no remote, no URL";
}

}  // namespace
}  // namespace nalvo
