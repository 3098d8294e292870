// The remote transport is a module of its own, which libdrav loads on the first call that needs
// a remote: a process that makes only local calls never maps it nor the libraries under it; a
// remote call without the module fails with an error naming the module and the loader's reason,
// and the local calls of the same process still work; a module of another build is refused.
//
// Each case runs the probe (a program on drav.h and libdrav.so alone) against a copy of the
// library in a folder of its own, with the module there, missing or replaced, found the way an
// installed library finds it: beside the loaded library.
#include <gtest/gtest.h>
#include "drav_test/command_output.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "drav.h"
#include "drav_test/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const fs::path kLibrary = DRAV_LIBRARY_PATH;
const fs::path kModule = DRAV_REMOTE_MODULE_PATH;
const std::string kModuleFolder = kModule.parent_path().filename().string();

// The output of a command (both streams).
std::string run(const std::string& command) { return drav_test::command_output(command + " 2>&1"); }

std::string quote(const fs::path& path) { return "'" + path.string() + "'"; }

std::vector<std::string> lines_starting(const std::string& out, const std::string& start) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    if (line.rfind(start, 0) == 0) found.push_back(line);
    at = end + 1;
  }
  return found;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

enum class ModuleState { kPresent, kMissing, kNotALibrary, kOtherBuild };

// A library folder of its own: the library under its soname, and the module as the case wants.
class LibraryCopy {
 public:
  explicit LibraryCopy(ModuleState state) : dir_("drav-remote-module") {
    const fs::path lib = dir_.path() / "lib";
    fs::create_directories(lib / kModuleFolder);
    fs::copy_file(kLibrary, lib / ("libdrav.so." + std::to_string(DRAV_VERSION_MAJOR)));
    module_ = lib / kModuleFolder / kModule.filename();
    switch (state) {
      case ModuleState::kPresent:
        fs::copy_file(kModule, module_);
        break;
      case ModuleState::kMissing:
        break;
      case ModuleState::kNotALibrary:
        write_file(module_, std::string(200, 'x'));
        break;
      case ModuleState::kOtherBuild: {
        // The same module with another build written into it, as a module built from other
        // sources carries.
        std::string bytes = read_file(kModule);
        const std::string marker = "drav-remote-build:";
        const size_t at = bytes.find(marker);
        EXPECT_NE(at, std::string::npos) << "the module names no build";
        if (at != std::string::npos) {
          char& first = bytes[at + marker.size()];
          first = first == '0' ? '1' : '0';
        }
        write_file(module_, bytes);
        break;
      }
    }
  }

  // Runs the probe against this copy of the library.
  std::string probe(const std::string& arguments) const {
    return run("LD_LIBRARY_PATH=" + quote(dir_.path() / "lib") + " " + quote(DRAV_MODULE_PROBE_PATH) + " " + arguments);
  }
  fs::path folder(const std::string& name) const { return dir_.path() / name; }
  const fs::path& module() const { return module_; }

 private:
  drav_test::TempDir dir_;
  fs::path module_;
};

// A remote nothing listens on: with the module loaded the clone fails to connect.
const std::string kRemote = "grpcs://localhost:9/nothing";

TEST(RemoteModule, LocalCallsMapNoneOfTheRemoteLibraries) {
  LibraryCopy copy(ModuleState::kPresent);
  const std::string out = copy.probe("local " + quote(copy.folder("local")));
  EXPECT_NE(out.find("create status 0"), std::string::npos) << out;
  EXPECT_NE(out.find("status status 0"), std::string::npos) << out;
  EXPECT_TRUE(lines_starting(out, "mapped ").empty()) << out;
}

// The libraries only some local calls need are loaded by the first call that needs them: the
// Unicode library by a name outside ASCII, which is lower-cased for comparisons.
struct OnDemand {
  const char* name;
  const char* file;
  std::vector<std::string> loaded;  // the start of each "loaded" line's file name
};

class OnDemandLibraries : public testing::TestWithParam<OnDemand> {};

TEST_P(OnDemandLibraries, AreLoadedOnlyByTheLocalCallsThatNeedThem) {
  const OnDemand& c = GetParam();
  LibraryCopy copy(ModuleState::kPresent);
  const std::string out = copy.probe("local " + quote(copy.folder("local")) + " " + quote(c.file));
  EXPECT_NE(out.find("create status 0"), std::string::npos) << out;
  EXPECT_NE(out.find("status status 0"), std::string::npos) << out;
  std::vector<std::string> loaded;
  for (const std::string& line : lines_starting(out, "loaded "))
    loaded.push_back(fs::path(line.substr(7)).filename().string());
  for (const std::string& want : c.loaded) {
    bool found = false;
    for (const std::string& name : loaded) found |= name.rfind(want, 0) == 0;
    EXPECT_TRUE(found) << want << "\n" << out;
  }
  for (const std::string& name : loaded) {
    bool wanted = false;
    for (const std::string& want : c.loaded) wanted |= name.rfind(want, 0) == 0;
    EXPECT_TRUE(wanted) << name << "\n" << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OnDemandLibraries,
    testing::Values(OnDemand{"AsciiName", "Notes.TXT", {}},
                    OnDemand{"NameOutsideAscii", "\xC3\x84pfel.txt", {"libicuuc", "libicudata"}}),
    [](const testing::TestParamInfo<OnDemand>& info) { return std::string(info.param.name); });

// A call that stores nothing new never sets up the compute pool in a process whose only call it
// is, and never maps what that loads: a status records what it learns of the working tree, and a
// stage that finds nothing changed has nothing to hash.
struct AloneInItsProcess {
  const char* name;
  const char* before;  // a call of the probe's own process beforehand, or none
  const char* call;    // the call alone in its process
  const char* done;    // the line that call prints on success
};

class NoComputePool : public testing::TestWithParam<AloneInItsProcess> {};

TEST_P(NoComputePool, IsSetUpByACallThatStoresNothingNew) {
  const AloneInItsProcess& c = GetParam();
  LibraryCopy copy(ModuleState::kPresent);
  const std::string folder = quote(copy.folder("local"));
  const std::string made = copy.probe("local " + folder + " notes.txt");
  ASSERT_NE(made.find("status status 0"), std::string::npos) << made;
  if (*c.before) {
    const std::string before = copy.probe(std::string(c.before) + " " + folder);
    ASSERT_NE(before.find(std::string(c.before) + " status 0"), std::string::npos) << before;
  }
  const std::string out = copy.probe(std::string(c.call) + " " + folder);
  EXPECT_NE(out.find(c.done), std::string::npos) << out;
  EXPECT_TRUE(lines_starting(out, "compute ").empty()) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, NoComputePool,
    testing::Values(AloneInItsProcess{"Status", "", "status", "status status 0"},
                    AloneInItsProcess{"StageWithNothingChanged", "stage", "stage", "stage status 0"}),
    [](const testing::TestParamInfo<AloneInItsProcess>& info) { return std::string(info.param.name); });

TEST(RemoteModule, ARemoteCallLoadsTheModuleFromBesideTheLibrary) {
  LibraryCopy copy(ModuleState::kPresent);
  const std::string out = copy.probe("remote " + kRemote + " " + quote(copy.folder("clone")) + " " +
                                     quote(copy.folder("local")));
  // The clone reached the transport: it failed to connect, not to load.
  EXPECT_EQ(out.find("clone status 0"), std::string::npos) << out;
  EXPECT_EQ(out.find("remote transport module"), std::string::npos) << out;
  EXPECT_NE(out.find("mapped " + copy.module().string()), std::string::npos) << out;
  EXPECT_NE(out.find("create status 0"), std::string::npos) << out;
}

struct Unusable {
  const char* name;
  ModuleState state;
  const char* reason;  // a part of the loader's message or of the refusal
  bool loads;          // the loader gets as far as mapping it (and its libraries)
};

class UnusableModule : public testing::TestWithParam<Unusable> {};

TEST_P(UnusableModule, FailsTheRemoteCallNamingTheModuleAndLeavesLocalCallsWorking) {
  const Unusable& c = GetParam();
  LibraryCopy copy(c.state);
  const std::string out = copy.probe("remote " + kRemote + " " + quote(copy.folder("clone")) + " " +
                                     quote(copy.folder("local")));
  const auto errors = lines_starting(out, "error ");
  bool named = false;
  for (const auto& line : errors)
    named |= line.find("the remote transport module " + copy.module().string()) != std::string::npos &&
             line.find(c.reason) != std::string::npos;
  EXPECT_TRUE(named) << out;
  EXPECT_EQ(out.find("clone status 0"), std::string::npos) << out;
  EXPECT_NE(out.find("clone status "), std::string::npos) << out;
  EXPECT_NE(out.find("create status 0"), std::string::npos) << out;
  EXPECT_NE(out.find("status status 0"), std::string::npos) << out;
  // A module that was refused is let go again.
  if (c.loads) {
    EXPECT_EQ(out.find("mapped " + copy.module().string()), std::string::npos) << out;
  } else {
    EXPECT_TRUE(lines_starting(out, "mapped ").empty()) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableModule,
    testing::Values(Unusable{"Missing", ModuleState::kMissing, "cannot open shared object file", false},
                    Unusable{"NotALibrary", ModuleState::kNotALibrary, "invalid ELF header", false},
                    Unusable{"OtherBuild", ModuleState::kOtherBuild, "was refused: it was built with libdrav", true}),
    [](const testing::TestParamInfo<Unusable>& info) { return std::string(info.param.name); });

}  // namespace
