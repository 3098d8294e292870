// Command lines and the log configuration call: what a call logs about itself, that secrets
// never reach a log line, and where the lines go once logging is configured.
#include "event_recorder.h"
#include "log/configure.h"
#include "probe_call.h"
#include "util/command_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using drav::call_delegation::run_synchronously;
using probe::ProbeCall;

// `shape` holds 'd' where a digit must be and the exact character elsewhere.
bool matches_shape(const std::string &text, const std::string &shape) {
  // The lengths must match first, since the loop uses positions in `text` to index `shape`.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast to unsigned char is needed because std::isdigit is undefined for negative values
    // other than EOF, which a plain char above 127 can become.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  return true;
}

// "Finished command: <name> (<digits>.<two digits>s)"
bool matches_finished_line(const std::string &text, const std::string &name) {
  const std::string head = "Finished command: " + name + " (";
  // Six is the length of the shortest valid tail, "0.00s)". With that much present, cutting off
  // the head and the closing "s)" cannot underflow.
  if (text.rfind(head, 0) != 0 || text.size() < head.size() + 6 || text.substr(text.size() - 2) != "s)") return false;
  const std::string number = text.substr(head.size(), text.size() - head.size() - 2);
  const auto dot = number.find('.');
  // The dot needs a digit before it and exactly two characters after it. For "1.23" the dot is at
  // 1 and 4 - 1 = 3 passes; the shape then becomes "d.dd", with as many leading digits as the
  // number has.
  if (dot == std::string::npos || dot == 0 || number.size() - dot != 3) return false;
  return matches_shape(number, std::string(dot, 'd') + ".dd");
}

// Picks the log events whose target is "drav::util" and keeps their arrival order, so that tests
// can address the lines by index.
std::vector<RecordedEvent> util_lines(EventRecorder &recorder) {
  std::vector<RecordedEvent> out;
  for (auto &e : recorder.events())
    if (e.kind == DRAV_EVENT_LOG && e.target == "drav::util") out.push_back(e);
  return out;
}

// Owns the strings behind a set of probe arguments. `args` and `paths` hold only pointers and
// lengths into the other members, so the record must outlive the call, and a copy would still
// point into the original.
struct ProbeRecord {
  std::string label = "x";
  std::string a = "a.txt", b = "b/c.txt";
  std::string token = "s3cret-token";
  DravString paths[2];
  ProbeArgs args{};
  ProbeRecord() {
    paths[0] = DravString{a.data(), a.size()};
    paths[1] = DravString{b.data(), b.size()};
    args.label = DravString{label.data(), label.size()};
    args.paths = DravStringArray{paths, 2};
    args.token = DravString{token.data(), token.size()};
  }
};

TEST(CommandLog, NothingIsLoggedBeforeConfiguration) {
  // The threshold and sink are process-wide: check in a child that never configured.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 1 if a log event arrived, 2 if the last event was not
  // the end event, 0 otherwise. std::_Exit ends it without running destructors or exit handlers.
  EXPECT_EXIT(
      {
        EventRecorder recorder;
        ProbeRecord record;
        drav_globals_t globals{};
        run_synchronously<ProbeCall>(&globals, &record.args, recorder.user_data(), &EventRecorder::callback);
        for (auto &e : recorder.events())
          if (e.kind == DRAV_EVENT_LOG) std::_Exit(1);
        std::_Exit(recorder.events().back().kind == DRAV_EVENT_END ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(CommandLog, ACallLogsItsCommandArgumentsAndDurationWithSecretsRedacted) {
  // A zeroed configuration leaves file logging off but still turns on log events for callbacks. It
  // lasts for the rest of the process.
  drav::log::configure(DravLogConfigureArgs{});
  EventRecorder recorder;
  ProbeRecord record;
  drav_globals_t globals{};
  ASSERT_EQ(run_synchronously<ProbeCall>(&globals, &record.args, recorder.user_data(), &EventRecorder::callback), 0u);

  auto lines = util_lines(recorder);
  // This has to be an ASSERT, because the checks below index the three lines directly.
  ASSERT_EQ(lines.size(), 3u);
  for (auto &line : lines) EXPECT_EQ(line.number, DRAV_LOG_LEVEL_DEBUG);
  EXPECT_EQ(lines[0].text, "Executing command: drav::probe::run 0.8.3+201");
  EXPECT_EQ(lines[1].text,
            "Command arguments: ProbeArgs { label: x, paths: [a.txt, b/c.txt], token: <redacted>, fail: 0, events: 0 }");
  EXPECT_TRUE(matches_finished_line(lines[2].text, "drav::probe::run")) << lines[2].text;
  // Looks at every event the recorder holds, not only the three util lines, so a token leaking
  // through another event would also fail.
  for (auto &e : recorder.events()) EXPECT_EQ(e.text.find("s3cret"), std::string::npos) << e.text;
  // The end line comes before the completion event.
  auto events = recorder.events();
  // Should no completion event come, `completion` stays 0 and the comparison below fails, since no
  // index is less than 0.
  std::size_t finished = 0, completion = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].text.rfind("Finished command", 0) == 0) finished = i;
    if (events[i].kind == DRAV_EVENT_COMPLETION) completion = i;
  }
  EXPECT_LT(finished, completion);
}

TEST(CommandLog, RecordsWithoutFieldsPrintTheirNameAlone) {
  // Strings of length zero print as nothing, which leaves the space and comma after "folder:" and
  // "prefix:" in place.
  EXPECT_EQ(drav_revision::interface::record_debug(DravLogConfigureArgs{}),
            "DravLogConfigureArgs { file_logging: 0, folder: , prefix: , max_files: 0 }");
}

struct ElapsedCase {
  std::int64_t nanos;
  const char *text;
};
// GoogleTest finds this overload by argument-dependent lookup and prints a parameter as, for
// example, "4000000ns" instead of its raw bytes.
void PrintTo(const ElapsedCase &c, std::ostream *out) { *out << c.nanos << "ns"; }

class Elapsed : public ::testing::TestWithParam<ElapsedCase> {};

TEST_P(Elapsed, HasTwoDecimals) {
  EXPECT_EQ(drav::util::format_elapsed_seconds(std::chrono::nanoseconds(GetParam().nanos)), GetParam().text);
}

// The values pin rounding rather than truncation: 9.999 s must carry over to "10.00", where
// cutting digits would give "9.99". 4 ms lies below half a hundredth and gives "0.00".
INSTANTIATE_TEST_SUITE_P(Durations, Elapsed,
                         ::testing::Values(ElapsedCase{1'234'567'000, "1.23"}, ElapsedCase{4'000'000, "0.00"},
                                           ElapsedCase{9'999'000'000, "10.00"}, ElapsedCase{0, "0.00"}));

// A file that does not exist yet reads as an empty string, which lets wait_for_line poll before
// the writer has created it.
std::string read_file(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits (bounded) for the writer thread to have written a line holding `needle`.
std::string wait_for_line(const fs::path &file, const std::string &needle) {
  std::string text;
  // Up to 500 tries 10 ms apart give the writer about five seconds. On a timeout the last text
  // read is returned, so the caller's assertion fails and can show it.
  for (int i = 0; i < 500; ++i) {
    text = read_file(file);
    if (text.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

TEST(LogConfigure, FileLinesCarryTheClientIdAndNeverTheToken) {
  // The process id keeps test processes running at the same time apart, and the removal below
  // clears whatever an earlier process with the same id left.
  const fs::path folder = fs::temp_directory_path() / ("drav-logs-" + std::to_string(getpid()));
  fs::remove_all(folder);
  const std::string folder_text = folder.string(), prefix = "frame";
  DravLogConfigureArgs config{};
  config.file_logging = 1;
  config.folder = DravString{folder_text.data(), folder_text.size()};
  config.prefix = DravString{prefix.data(), prefix.size()};
  EXPECT_EQ(drav_log_configure(&config), 0u);

  ProbeRecord record;
  std::string client = "client-file";
  drav_globals_t globals{};
  globals.client_id = DravString{client.data(), client.size()};
  // Without a callback the file is the only place where this call's lines can be seen.
  ASSERT_EQ(run_synchronously<ProbeCall>(&globals, &record.args, 0, nullptr), 0u);
  // Logged after the call, so waiting for this line also covers the call's earlier lines. It
  // belongs to no call and therefore carries "-" as its client id.
  DRAV_LOG_INFO("drav::probe", "outside any call");

  const std::string text = wait_for_line(folder / "frame.log", "outside any call");
  const std::string tail = "Z] [client-file] [Debug] [drav::util] Executing command: drav::probe::run 0.8.3+201";
  const auto at = text.find(tail);
  ASSERT_NE(at, std::string::npos) << text;
  // Ensures that `at - 24` cannot wrap around. The 24 characters are the opening bracket plus 23
  // for the date and time down to milliseconds; the "Z]" after them belongs to `tail`.
  ASSERT_GE(at, 24u);
  EXPECT_TRUE(matches_shape(text.substr(at - 24, 24), "[dddd-dd-ddTdd:dd:dd.ddd")) << text.substr(at - 24, 24);
  EXPECT_NE(text.find("] [-] [Info] [drav::probe] outside any call"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);

  // A second configuration cannot move the files.
  const std::string other = (folder / "other").string();
  config.folder = DravString{other.data(), other.size()};
  EXPECT_EQ(drav_log_configure(&config), 0u);
  DRAV_LOG_INFO("drav::probe", "after the second configuration");
  // Waiting for the line in the first file comes before the look at the second one; checked the
  // other way round, the second could be empty only because the writer had not got there yet.
  EXPECT_NE(wait_for_line(folder / "frame.log", "after the second").find("after the second"), std::string::npos);
  // The second configuration opened its file (and rotated there) but writes nothing to it.
  EXPECT_EQ(read_file(folder / "other" / "frame.log").find("after the second"), std::string::npos);
  fs::remove_all(folder);
}

TEST(LogConfigure, UnusableFolderKeepsCallbacksWorking) {
  const fs::path blocker = fs::temp_directory_path() / ("drav-blocker-" + std::to_string(getpid()));
  // The temporary stream closes at the end of this statement, so the regular file exists before
  // configuration tries to use a folder beneath it, which cannot be created.
  std::ofstream(blocker) << "a file, not a folder";
  const std::string folder = (blocker / "logs").string();
  DravLogConfigureArgs config{};
  config.file_logging = 1;
  config.folder = DravString{folder.data(), folder.size()};
  // An unusable folder is not reported as a failure: the status is still 0, and the call below
  // must deliver its usual three lines to the callback.
  EXPECT_EQ(drav_log_configure(&config), 0u);

  EventRecorder recorder;
  ProbeRecord record;
  drav_globals_t globals{};
  ASSERT_EQ(run_synchronously<ProbeCall>(&globals, &record.args, recorder.user_data(), &EventRecorder::callback), 0u);
  EXPECT_EQ(util_lines(recorder).size(), 3u);
  fs::remove(blocker);
}

TEST(LogConfigure, DefaultLogsFolderLiesInTheUserDirectory) {
  EXPECT_EQ(drav::log::get_default_logs_path(), std::string(drav_user_directory()) + "/logs");
}

}  // namespace
