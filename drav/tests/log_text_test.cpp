// Where the library's log lines go and what they hold: text, whatever bytes a caller handed
// over, and a folder even when the user has no home. Logging is set up once per process, so
// each case runs in a process of its own.
#include "drav.h"
#include "drav_test/temp_dir.h"
#include "event_recorder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace {

namespace fs = std::filesystem;

// The file's text once it holds `wanted` (the writer thread writes in the background);
// empty when it never does.
std::string wait_for_line(const fs::path &file, const std::string &wanted) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(wanted) != std::string::npos) return text.str();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return {};
}

const std::string replaced_arguments = "Command arguments: DravLinkRemoveArgs { link_path: bad\xEF\xBF\xBD\xEF\xBF\xBD }";

int log_bytes_that_are_not_text(const fs::path &folder) {
  const std::string folder_text = folder.string();
  DravLogConfigureArgs config{};
  config.file_logging = 1;
  config.folder = DravString{folder_text.data(), folder_text.size()};
  if (drav_log_configure(&config) != 0) return 1;

  // Link calls log their arguments once their repository is open, so they get a real one.
  const std::string repository = (folder / "repository").string();
  fs::create_directories(repository);
  drav_globals_t globals{};
  globals.repository_path = DravString{repository.data(), repository.size()};
  globals.offline = 1;
  DravRepositoryCreateArgs create{};
  create.repository_url = DravString{"log-text", 8};
  if (drav_repository_create(&globals, &create, 0, nullptr) != 0) return 6;

  const std::string link = "bad\xff\xfe";
  DravLinkRemoveArgs args{};
  args.link_path = DravString{link.data(), link.size()};
  EventRecorder recorder;
  drav_link_remove(&globals, &args, recorder.user_data(), &EventRecorder::callback);
  bool event_seen = false;
  for (const std::string &message : recorder.log_messages()) {
    if (message.find('\xff') != std::string::npos || message.find('\xfe') != std::string::npos) return 2;
    if (message == replaced_arguments) event_seen = true;
  }
  if (!event_seen) return 3;
  const std::string file = wait_for_line(folder / "drav.log", replaced_arguments);
  if (file.empty()) return 4;
  if (file.find('\xff') != std::string::npos || file.find('\xfe') != std::string::npos) return 5;
  return 0;
}

TEST(LogText, BytesThatAreNotUtf8ReachEventsAndFilesAsReplacementCharacters) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  drav_test::TempDir folder("drav-log-text");
  // The child runs the test again with a folder of its own, which its quick exit would leave.
  auto in_child = [&folder] {
    const int code = log_bytes_that_are_not_text(folder.path());
    std::error_code ignored;
    fs::remove_all(folder.path(), ignored);
    return code;
  };
  EXPECT_EXIT(std::_Exit(in_child()), ::testing::ExitedWithCode(0), "");
}

// A user the system does not know has no home: only root can become one here.
int log_without_a_home(const fs::path &folder) {
  if (chdir(folder.c_str()) != 0) return 1;
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  // The folder becomes the user's, so that it can remove it when it is done.
  if (chown(folder.c_str(), 3999999, 3999999) != 0) return 6;
  if (setgid(3999999) != 0 || setuid(3999999) != 0) return 2;
  if (std::string(drav_user_directory()) != "") return 3;  // no home indeed
  DravLogConfigureArgs config{};
  config.file_logging = 1;
  if (drav_log_configure(&config) != 0) return 4;
  // A call that needs no repository, so that it reaches its command line whatever it is given.
  drav_globals_t globals{};
  DravRepositoryReleaseArgs args{};
  drav_repository_release(&globals, &args, 0, nullptr);
  return wait_for_line(folder / "drav.log", "Executing command: drav::repository::release").empty() ? 5 : 0;
}

TEST(LogText, WithoutAHomeFileLoggingGoesToTheCurrentFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without a home";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  drav_test::TempDir folder("drav-log-homeless");
  fs::permissions(folder.path(), fs::perms::all);
  // As above, the child removes the folder of its own run.
  auto in_child = [&folder] {
    const int code = log_without_a_home(folder.path());
    std::error_code ignored;
    fs::remove_all(folder.path(), ignored);
    return code;
  };
  EXPECT_EXIT(std::_Exit(in_child()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
