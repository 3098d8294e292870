/*
 * Checks a project package from its manifest outwards: path and id rules, reading project.json,
 * resolving the paths it names, adding missing keys and creating a new package. The manifest is
 * read by looking for a quoted key in the text, so where a key is inserted decides which value is
 * seen, and several tests compare the whole file. Completing a manifest reads, changes and
 * rewrites it, so concurrent calls must not lose each other's keys. The fixture keeps the two
 * remote variables under control, since they feed the configuration step.
 */
#include "nalvo/project/project.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "drav_test/temp_dir.h"
#include "nalvo/project/project_repository.h"

namespace nalvo {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_all(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Turns an outcome into text, so a refusal and a success can be compared in the same way; "(no
// error)" stands for an action that returned.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

// Clears the remote variables for the test and puts them back afterwards.
class RemoteEnvironment {
 public:
  RemoteEnvironment() {
    for (const char* name : kNames) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  ~RemoteEnvironment() {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Has to be given one of the names in kNames, as the destructor clears no others.
  void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  static constexpr const char* kNames[] = {"VESK_DRAV_REMOTE_URL", "NALVO_DRAV_REMOTE_URL"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

class ProjectTest : public ::testing::Test {
 protected:
  RemoteEnvironment environment;
  drav_test::TempDir dir{"project"};
  // A path only: the package does not exist until a test writes a manifest or creates it, which
  // the error tests rely on.
  std::filesystem::path package = dir.path() / "Demo.nalvoproject";

  void write_manifest(const std::string& text) { write_all(package / "project.json", text); }
};

TEST(ProjectPaths, PackageExtensionsAreExact) {
  // The comparison respects case. A trailing slash leaves an empty file name, and ".nalvoproject"
  // alone is a name without an extension, so both are refused.
  const struct {
    const char* path;
    bool package;
  } cases[] = {
      {"/a/Demo.nalvoproject", true}, {"Demo.nalvoproj", true},         {"/a/Demo.NALVOPROJECT", false},
      {"Demo.NalvoProj", false},      {"Demo.nalvoproject.zip", false}, {"/a/Demo.nalvoproject/", false},
      {"nalvoproject", false},        {".nalvoproject", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_project_package_path(c.path), c.package) << c.path;
}

TEST(ProjectPaths, ProjectIdRule) {
  // An id has 12 to 64 characters from letters, digits, "_" and "-". The accented one is 13 bytes
  // in UTF-8, so its length passes and the é is what fails it.
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {std::string(12, 'a'), true}, {std::string(64, 'Z'), true},  {std::string(11, 'a'), false},
      {std::string(65, 'a'), false}, {"abc_DEF-0123", true},        {"abc.def.01234", false},
      {"abc def 01234", false},      {"abcdéfghijkl", false},        {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_project_id(c.id), c.valid) << c.id;
}

TEST(ProjectPaths, GeneratedIdsAreValidAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = generate_project_id();
    EXPECT_EQ(id.size(), 16u);
    EXPECT_TRUE(is_valid_project_id(id));
    EXPECT_EQ(id.find_first_of("_-"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ManifestString, ReadsOneStringValue) {
  const struct {
    std::string text;
    std::string value;
  } cases[] = {
      {R"({"name": "Plain"})", "Plain"},
      {R"({"name":"Quote \" and \n newline"})", "Quote \" and \n newline"},
      {R"({"name": "back\\slash"})", "back\\slash"},
      {R"({"name": "tab\t stays \u0041"})", "tabt stays u0041"},
      {R"({"name": ""})", ""},
      {R"({"name": "unterminated)", "(fallback)"},
      {R"({"other": "x"})", "(fallback)"},
      {R"({"name": 5, "next": "taken"})", "next"},
      // The key is matched anywhere: a value that is the quoted key name misleads the reader.
      {R"({"label": "name", "other": "wrong", "name": "real"})", "wrong"},
      {"{\"name\": \"ends in backslash\\", "(fallback)"},
  };
  for (const auto& c : cases) EXPECT_EQ(manifest_string(c.text, "name", "(fallback)"), c.value) << c.text;
}

TEST_F(ProjectTest, ReadProjectFillsDefaults) {
  write_manifest("{\n  \"name\": \"A \\\"quoted\\\"\\nname\"\n}\n");
  const Project project = read_project(dir.path() / "." / "Demo.nalvoproject");
  EXPECT_EQ(project.root, package);
  // A missing id stays empty: reading does not make one up, as that is left to ensure_project_id.
  EXPECT_EQ(project.manifest.id, "");
  EXPECT_EQ(project.manifest.name, "A \"quoted\"\nname");
  EXPECT_EQ(project.manifest.main_scene, "Scenes/Main.usda");
  EXPECT_EQ(project.manifest.content_store, "drav");
  EXPECT_EQ(project.manifest.drav_repository, ".");
  EXPECT_EQ(project.manifest.drav_remote_url, "");

  write_manifest("{}");
  EXPECT_EQ(read_project(package).manifest.name, "Demo");
  EXPECT_EQ(read_project(package.string() + "/").root, package);
}

TEST_F(ProjectTest, ReadProjectErrors) {
  // Nothing exists yet, and this gives the same message as a plain file. A folder without a
  // manifest gets past that check and fails on opening project.json.
  EXPECT_EQ(error_of([&] { read_project(package); }), "Project is not a directory: " + package.string());
  write_all(dir.path() / "file.nalvoproject", "{}");
  EXPECT_EQ(error_of([&] { read_project(dir.path() / "file.nalvoproject"); }),
            "Project is not a directory: " + (dir.path() / "file.nalvoproject").string());
  std::filesystem::create_directories(package);
  EXPECT_EQ(error_of([&] { read_project(package); }), "Could not open " + (package / "project.json").string());
}

TEST_F(ProjectTest, SceneResolution) {
  write_manifest(R"({"mainScene": "Scenes/./Levels/../Intro.usda"})");
  EXPECT_EQ(resolve_project_scene_path(package), package / "Scenes" / "Intro.usda");
  write_manifest("{}");
  EXPECT_EQ(resolve_project_scene_path(package), package / "Scenes" / "Main.usda");
  // Anything that is not a package comes back unchanged, read or not.
  EXPECT_EQ(resolve_project_scene_path("relative/../scene.usda"), std::filesystem::path("relative/../scene.usda"));
}

// Manifest paths come from a file anyone may hand over: they must not lead out of the
// package, whether by "..", by being absolute or through a link inside the package.
TEST_F(ProjectTest, ManifestPathsThatLeaveThePackageAreRefused) {
  std::filesystem::create_directories(package / "Scenes");
  std::filesystem::create_directories(dir.path() / "outside");
  // The text of a path through this link stays inside the package, so only following it on disk
  // shows that it leaves. The inner-link below leads back inside and must be accepted.
  std::filesystem::create_directory_symlink(dir.path() / "outside", package / "Scenes" / "linked");
  std::filesystem::create_directory_symlink(package / "Scenes", package / "inner-link");
  // What the refusal says after the manifest's path: the member, its value and why.
  const std::string absolute = "an absolute path; it must be relative to the package";
  const std::string leaving = "a path leading out of the package";
  const std::string linked = "a path whose symbolic links lead out of the package";
  // Where the path ends up decides, not whether it contains "..": Scenes/../Scenes stays inside,
  // while Scenes/../../outside goes one level up too many. A file that does not exist yet is
  // accepted.
  const struct {
    std::string value;
    std::string why;  // empty: accepted
  } cases[] = {
      {"../outside/Main.usda", leaving},
      {"Scenes/../../outside/Main.usda", leaving},
      {"..", leaving},
      {(dir.path() / "outside" / "Main.usda").string(), absolute},
      {"/etc/passwd", absolute},
      {"Scenes/linked/Main.usda", linked},
      {"Scenes/linked", linked},
      {"Scenes/Main.usda", ""},
      {"Scenes/../Scenes/Main.usda", ""},
      {"inner-link/Main.usda", ""},
      {"Not/Yet/Made.usda", ""},
  };
  const std::string refusal = "Invalid project manifest: " + (package / "project.json").string() + ": ";
  // An empty reason maps to the text error_of gives on success, so one comparison covers refused
  // and accepted values.
  const auto expected = [&](const char* key, const std::string& value, const std::string& why) {
    return why.empty() ? std::string("(no error)") : refusal + "\"" + key + "\" is \"" + value + "\", " + why;
  };
  for (const auto& c : cases) {
    write_manifest("{\"mainScene\": \"" + c.value + "\", \"dravRepository\": \"" + c.value + "\"}");
    const std::string scene_error = error_of([&] { resolve_project_scene_path(package); });
    const std::string repository_error = error_of([&] { project_drav_repository_path(package); });
    EXPECT_EQ(scene_error, expected("mainScene", c.value, c.why)) << c.value;
    EXPECT_EQ(repository_error, expected("dravRepository", c.value, c.why)) << c.value;
  }

  // A value shown in the refusal is bounded, whatever its length.
  const std::string long_value = "/" + std::string(std::size_t{1} << 20, 'a');
  write_manifest("{\"mainScene\": \"" + long_value + "\"}");
  const std::string long_error = error_of([&] { resolve_project_scene_path(package); });
  EXPECT_EQ(long_error, refusal + "\"mainScene\" is \"" + displayed_project_text(long_value) + "\", " + absolute);
  // Without the bound the message would carry the whole value of over a million characters.
  EXPECT_LT(long_error.size(), 512u);
}

// A project's name or a member's value as the user is shown it, in a title, the log or a
// message: bounded, cut between characters, and without the control characters that would
// break a line or drive the terminal.
TEST(ProjectDisplay, ManifestTextsAreShownBounded) {
  const std::string wide = "\xC3\xA9";  // one two-byte character
  // The limit of 160 counts bytes, and the ellipsis comes on top. After 159 letters the two-byte
  // character would end at 161 and is dropped whole; after 158 it ends at 160 and stays. Control
  // characters turn into spaces, and the printable rest of the escape sequence, [2J, is kept.
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"Hello World", "Hello World"},
      {"", ""},
      {std::string(160, 'n'), std::string(160, 'n')},
      {std::string(161, 'n'), std::string(160, 'n') + "\u2026"},
      {std::string(std::size_t{1} << 20, 'n'), std::string(160, 'n') + "\u2026"},
      {std::string(159, 'n') + wide + "tail", std::string(159, 'n') + "\u2026"},
      {std::string(158, 'n') + wide + "tail", std::string(158, 'n') + wide + "\u2026"},
      {"line\nbreak\x1b[2Jcleared\x7f", "line break [2Jcleared "},
  };
  for (const auto& c : cases) EXPECT_EQ(displayed_project_text(c.text), c.shown) << c.text.substr(0, 40);
}

TEST_F(ProjectTest, EnsureProjectIdInsertsFirst) {
  // The new id goes straight after the first "{". A comma follows unless the next character past
  // the blanks is "}", which is why an empty object gets none and an unclosed one does.
  const struct {
    std::string before;
    std::string after_prefix;  // with ID standing for the new id
    std::string after_suffix;
  } cases[] = {
      {"{}", "{\n  \"id\": \"", "\"}"},
      {"{ \n\t}", "{\n  \"id\": \"", "\" \n\t}"},
      {"{\n  \"name\": \"x\"\n}\n", "{\n  \"id\": \"", "\",\n  \"name\": \"x\"\n}\n"},
      {"{\n  \"id\": \"short\"\n}", "{\n  \"id\": \"", "\",\n  \"id\": \"short\"\n}"},
      {"{   ", "{\n  \"id\": \"", "\",   "},
  };
  for (const auto& c : cases) {
    write_manifest(c.before);
    const std::string id = ensure_project_id(package);
    EXPECT_TRUE(is_valid_project_id(id));
    EXPECT_EQ(read_all(package / "project.json"), c.after_prefix + id + c.after_suffix) << c.before;
    // In the "short" case the old id is still in the file behind the new one. The reader stops at
    // the first match, so the new id counts.
    EXPECT_EQ(read_project(package).manifest.id, id);
    EXPECT_EQ(ensure_project_id(package), id) << "a valid id is kept";
    EXPECT_FALSE(std::filesystem::exists(package / "project.json.tmp"));
  }
  write_manifest("no braces");
  EXPECT_EQ(error_of([&] { ensure_project_id(package); }),
            "Invalid project manifest: " + (package / "project.json").string() +
                ": \"id\" cannot be added: the text holds no \"{\"");
}

// A manifest whose first "{" is not where an inserted id would be read first is refused and
// left as it was, instead of reporting an id the manifest does not hold.
TEST_F(ProjectTest, EnsureProjectIdRefusesAnIdItCannotPlaceFirst) {
  // In the first text an "id" precedes the brace and would be read before an inserted one. In the
  // second the first "{" sits inside a string, so an insertion would land in the value.
  for (const std::string& before : {
           std::string("\"id\": \"bad\", {\"name\": \"x\"}"),
           std::string("\"id\": \"q{x\"\n}"),
       }) {
    write_manifest(before);
    EXPECT_EQ(error_of([&] { ensure_project_id(package); }),
              "Invalid project manifest: " + (package / "project.json").string() +
                  ": \"id\" cannot be added where it is read first: an \"id\" or a \"{\" stands before the object's own \"{\"")
        << before;
    EXPECT_EQ(read_all(package / "project.json"), before);
  }
}

TEST_F(ProjectTest, DravConfigurationCompletesTheManifest) {
  const std::string id = "abcdefghijkl";
  write_manifest("{\n  \"id\": \"" + id + "\",\n  \"dravRemoteURL\": \"https://r.example/q\\\"\"\n}\n");
  ensure_project_drav_configuration(package);
  // Only the missing key is added, before the line break that precedes the closing brace. The
  // quote in the remote is unescaped on reading, so it must be escaped again when it becomes part
  // of the repository URL.
  EXPECT_EQ(read_all(package / "project.json"),
            "{\n  \"id\": \"" + id + "\",\n  \"dravRemoteURL\": \"https://r.example/q\\\"\",\n"
            "  \"dravRepositoryURL\": \"https://r.example/q\\\"/" + id + "\"\n}\n");

  // The environment supplies a missing remote; the manifest's own wins over it.
  environment.set("NALVO_DRAV_REMOTE_URL", "https://env.example///");
  write_manifest("{\"id\": \"" + id + "\"}");
  ensure_project_drav_configuration(package);
  // The remote is recorded as the variable gave it, slashes included; they are cut only where the
  // URL is built.
  EXPECT_EQ(read_all(package / "project.json"),
            "{\"id\": \"" + id + "\",\n  \"dravRemoteURL\": \"https://env.example///\",\n"
            "  \"dravRepositoryURL\": \"https://env.example/" + id + "\"}");
}

TEST_F(ProjectTest, DravConfigurationRefusals) {
  write_manifest("{\"id\": \"abcdefghijkl\", \"contentStore\": \"local\"}");
  const std::string before = read_all(package / "project.json");
  // There is no remote at this point, so a local project must return before one is asked for.
  ensure_project_drav_configuration(package);
  EXPECT_EQ(read_all(package / "project.json"), before) << "a local project is left alone";

  write_manifest("{\"id\": \"abcdefghijk\"}");
  // The id is also one character short of 12, yet the remote is reported first; once that is set,
  // the id is what fails.
  EXPECT_EQ(error_of([&] { ensure_project_drav_configuration(package); }),
            "Drav project configuration requires a remote URL");
  environment.set("VESK_DRAV_REMOTE_URL", "https://r");
  EXPECT_EQ(error_of([&] { ensure_project_drav_configuration(package); }),
            "Drav project configuration requires a valid project ID");
  // Id and remote are both usable now, so the call gets as far as the insertion, where the missing
  // "}" stops it.
  write_manifest("{\"id\": \"abcdefghijkl\"  ");
  EXPECT_EQ(error_of([&] { ensure_project_drav_configuration(package); }),
            "Invalid project manifest: " + (package / "project.json").string() +
                ": \"dravRemoteURL\" cannot be added: the text is not an object between \"{\" and \"}\"");
}

// Completing the id and the version-control keys at the same time must keep both.
TEST_F(ProjectTest, ConcurrentManifestCompletionsKeepEveryKey) {
  environment.set("VESK_DRAV_REMOTE_URL", "https://r");
  for (int round = 0; round < 30; ++round) {
    // "bad" is too short to be an id, so one thread has an id to insert and the other the remote;
    // the repository URL is already there. If both worked from the same old text, the later write
    // would drop the other's key.
    write_manifest("{\n  \"id\": \"bad\",\n  \"dravRepositoryURL\": \"https://r/x\"\n}\n");
    std::thread ids([&] { ensure_project_id(package); });
    std::thread configuration([&] {
      try {
        ensure_project_drav_configuration(package);
      } catch (const std::exception&) {
        // Before the id exists the configuration refuses; the id is then still kept.
      }
    });
    ids.join();
    configuration.join();
    const Project project = read_project(package);
    EXPECT_TRUE(is_valid_project_id(project.manifest.id)) << read_all(package / "project.json");
    // The configuration ran before the id was in place. With the id there now, a second call has
    // to add the remote.
    if (project.manifest.drav_remote_url.empty()) {
      ensure_project_drav_configuration(package);
      EXPECT_EQ(read_project(package).manifest.drav_remote_url, "https://r");
    }
  }
}

TEST_F(ProjectTest, CreatePackageWritesTheLayout) {
  // The name mixes characters that JSON and XML treat differently: the manifest escapes only the
  // quotes, the plist also &, < and >. The empty last argument means there is no scene to copy
  // from.
  create_project_package(package, "Tom & \"Jerry\" <3>", {});
  const Project project = read_project(package);
  ASSERT_TRUE(is_valid_project_id(project.manifest.id));
  EXPECT_EQ(read_all(package / "project.json"),
            "{\n  \"version\": 1,\n  \"id\": \"" + project.manifest.id +
                "\",\n  \"name\": \"Tom & \\\"Jerry\\\" <3>\",\n  \"mainScene\": \"Scenes/Main.usda\",\n"
                "  \"contentStore\": \"drav\",\n  \"dravRepository\": \".\"\n}\n");
  EXPECT_EQ(project.manifest.name, "Tom & \"Jerry\" <3>");
  const std::string plist = read_all(package / "Contents" / "Info.plist");
  EXPECT_NE(plist.find("  <string>Tom &amp; &quot;Jerry&quot; &lt;3&gt;</string>\n"), std::string::npos) << plist;
  EXPECT_EQ(plist.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
  EXPECT_NE(plist.find("  <key>CFBundlePackageType</key>\n  <string>NPRJ</string>\n"), std::string::npos);
  for (const char* folder : {"Scenes", "Assets", "Build", "Contents"}) {
    EXPECT_TRUE(std::filesystem::is_directory(package / folder)) << folder;
  }
  const std::string scene = read_all(package / "Scenes" / "Main.usda");
  EXPECT_EQ(scene,
            "#usda 1.0\n(\n    defaultPrim = \"World\"\n    metersPerUnit = 1\n    upAxis = \"Y\"\n)\n\n"
            "def Xform \"World\"\n{\n    custom bool nalvo:entity = false\n}\n");
  EXPECT_EQ(std::count(scene.begin(), scene.end(), '\n'), 11);
}

TEST_F(ProjectTest, CreatePackageOverExistingContent) {
  write_all(package / "Scenes" / "Main.usda", "kept scene");
  write_all(package / "Scenes" / "Main.usda.vesk-runtime-snapshot-v1", "stale");
  create_project_package(package, "", {});
  EXPECT_EQ(read_all(package / "Scenes" / "Main.usda"), "kept scene");
  // The old snapshot is removed although the scene beside it is kept.
  EXPECT_FALSE(std::filesystem::exists(package / "Scenes" / "Main.usda.vesk-runtime-snapshot-v1"));
  EXPECT_EQ(read_project(package).manifest.name, "Demo");
  const std::string first_id = read_project(package).manifest.id;

  write_all(dir.path() / "template.usda", "from template");
  // A given template replaces the existing scene, unlike the call without one.
  create_project_package(package, "Renamed", dir.path() / "template.usda");
  EXPECT_EQ(read_all(package / "Scenes" / "Main.usda"), "from template");
  EXPECT_NE(read_project(package).manifest.id, first_id) << "a re-created package gets a new id";
  EXPECT_EQ(read_project(package).manifest.name, "Renamed");

  write_all(dir.path() / "plain-file.nalvoproject", "");
  EXPECT_EQ(error_of([&] { create_project_package(dir.path() / "plain-file.nalvoproject", "", {}); }),
            "Project path exists and is not a directory: " + (dir.path() / "plain-file.nalvoproject").string());
}

TEST_F(ProjectTest, CreatePackageWithRemoteRecordsItAndAsksForTheRepository) {
  // An empty first variable must not hide the second.
  environment.set("VESK_DRAV_REMOTE_URL", "");
  environment.set("NALVO_DRAV_REMOTE_URL", "https://remote.example/");
  // The error is caught because the manifest has to be complete already when the repository step
  // fails; the lines below read it back.
  const std::string error = error_of([&] { create_project_package(package, "", {}); });
  const Project project = read_project(package);
  EXPECT_EQ(project.manifest.drav_remote_url, "https://remote.example/");
  EXPECT_EQ(project.manifest.drav_repository_url, "https://remote.example/" + project.manifest.id);
  // Creating the repository belongs to project workspaces; until they exist, that step fails
  // loudly instead of leaving a project that only looks connected.
  EXPECT_NE(error.find("workspaces are not available"), std::string::npos) << error;

  // A package that keeps its content in its own folder never asks for a repository.
  const std::filesystem::path local = dir.path() / "Local.nalvoproject";
  // The remote variable is still set here, so "local" alone keeps the repository step from
  // running.
  EXPECT_NO_THROW(create_project_package(local, "", {}, "local"));
  EXPECT_EQ(read_project(local).manifest.content_store, "local");
  EXPECT_NE(read_all(local / "project.json").find("  \"contentStore\": \"local\",\n"), std::string::npos);
}

}  // namespace
}  // namespace nalvo
