/*
 * Exercises log messages from the macros through the threshold and the installed callback to a log
 * file and the running call. The first tests use small sinks to check filtering, lazy message
 * building and reentry; the later ones install the routing function, which asks a hook for the
 * call active on the current thread. Level, callback, hook and file writer are shared by the whole
 * process, so the order of the tests matters. File output appears asynchronously and is polled
 * for, while events for a call are checked directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "drav_base/log/log.h"
#include "drav_base/log/routing.h"
#include "drav_test/temp_dir.h"

namespace lg = drav_base::log;
using lg::DravLogLevel;

namespace {

// Owns copies of one sink call's arguments, so they can be checked after that call has returned.
struct Received {
  std::uint32_t level;
  std::string target;
  std::string message;
};

std::mutex received_mutex;
std::vector<Received> received;

// Builds the strings from pointer and length, so it does not rely on a terminating null.
void recording_sink(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                    std::size_t message_len) {
  std::lock_guard guard(received_mutex);
  received.push_back({level, std::string(target, target_len), std::string(message, message_len)});
}

using drav_test::TempDir;

// The running call as the C interface layer would present it.
class FakeCall : public lg::CallLogSink {
 public:
  std::string client_id() const override { return "client-7"; }
  void queue_log_event(lg::LogEvent event) override {
    // Takes the call's own mutex, so events may arrive from several threads.
    std::lock_guard guard(mutex);
    events.push_back(std::move(event));
  }
  std::mutex mutex;
  std::vector<lg::LogEvent> events;
};

// One slot for each thread: a call set on a worker is invisible to the main thread, and a null
// slot means that no call is running there.
thread_local std::shared_ptr<FakeCall> current_call;
// Returns a shared pointer, which keeps the call alive while its receiver holds it.
std::shared_ptr<lg::CallLogSink> fake_hook() { return current_call; }

// A file that cannot be opened reads as an empty string, which the polling below and the check for
// an unused second folder rely on.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The writer thread writes asynchronously; wait (bounded) until `text` shows up.
std::string wait_for(const std::filesystem::path& path, const std::string& text) {
  std::string content;
  // Sleeps at most 500 times 10 ms, about 5 seconds. On timeout the last content is still
  // returned, so the caller's check fails and can show it.
  for (int i = 0; i < 500; ++i) {
    content = read_file(path);
    if (content.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return content;
}

// "[time] [client] [level] [target] message" into its five parts; empty on a bad shape.
std::vector<std::string> parse_line(const std::string& line) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  // Each round takes the text between '[' and "] " and moves past both characters of the
  // separator, to the next '[' or, after the fourth, to the message. The message is taken whole,
  // so brackets in it do no harm.
  for (int i = 0; i < 4; ++i) {
    if (line.compare(pos, 1, "[") != 0) return {};
    const std::size_t close = line.find("] ", pos);
    if (close == std::string::npos) return {};
    parts.push_back(line.substr(pos + 1, close - pos - 1));
    pos = close + 2;
  }
  parts.push_back(line.substr(pos));
  return parts;
}

bool is_rfc3339_millis_utc(const std::string& t) {
  // Each 'd' stands for one digit and every other character must match literally. Only the shape
  // is tested: a month of 99 would pass.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (t.size() != shape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
  return true;
}

}  // namespace

TEST(LogDispatch, NothingIsDeliveredBeforeConfiguration) {
  // Relies on running before any test that sets a level or a callback.
  EXPECT_EQ(lg::log_level(), DravLogLevel::None);
  int built = 0;
  auto build = [&] { ++built; return std::string("disk almost full"); };
  // The call to build() is a macro argument, so the counter shows whether the macro evaluated it.
  DRAV_LOG_WARN("drav_storage::maintenance", build());
  // Threshold 0 admits every message, but with no sink it would go nowhere: it is not built.
  EXPECT_EQ(built, 0);
  EXPECT_TRUE(received.empty());
}

TEST(LogDispatch, ThresholdAdmitsLevelsAtOrAboveIt) {
  lg::set_log_callback(recording_sink);
  // A message passes when its level is at least the threshold: with Debug (2), Error (5) passes
  // and Trace does not; with None (0), even Trace passes.
  struct Case {
    DravLogLevel threshold;
    DravLogLevel level;
    bool delivered;
  } cases[] = {
      {DravLogLevel::Debug, DravLogLevel::Debug, true},  {DravLogLevel::Debug, DravLogLevel::Trace, false},
      {DravLogLevel::Debug, DravLogLevel::Error, true},  {DravLogLevel::Error, DravLogLevel::Warn, false},
      {DravLogLevel::Error, DravLogLevel::Error, true},  {DravLogLevel::None, DravLogLevel::Trace, true},
  };
  for (const auto& c : cases) {
    received.clear();
    lg::set_log_level(c.threshold);
    int built = 0;
    // The comma expression counts evaluations of the message; the outer parentheses keep it a
    // single macro argument.
    DRAV_LOG(c.level, "drav::util", (++built, std::string("message")));
    EXPECT_EQ(received.size(), c.delivered ? 1u : 0u) << static_cast<int>(c.threshold) << "/" << static_cast<int>(c.level);
    // The message is only built when admitted.
    EXPECT_EQ(built, c.delivered ? 1 : 0);
    if (c.delivered) {
      EXPECT_EQ(received[0].level, static_cast<std::uint32_t>(c.level));
      EXPECT_EQ(received[0].target, "drav::util");
      EXPECT_EQ(received[0].message, "message");
    }
  }
  // Callback and level outlive the test, so they are put back for the ones that follow.
  lg::set_log_callback(nullptr);
  lg::set_log_level(DravLogLevel::None);
}

TEST(LogDispatch, SinkMayLogAndReconfigureWithoutDeadlock) {
  // Static, so the lambda can use it without a capture and still convert to a plain function
  // pointer.
  static int depth = 0;
  lg::set_log_level(DravLogLevel::Debug);
  lg::set_log_callback([](std::uint32_t, const char*, std::size_t, const char*, std::size_t) {
    // The outer message enters with depth 0 and logs again; the nested one enters with 1 and
    // stops, leaving depth at 2. A non-recursive lock held around the sink would hang here.
    if (depth++ == 0) {
      // Raising the threshold to Info does not stop the nested message, since Error is above it.
      lg::set_log_level(DravLogLevel::Info);
      DRAV_LOG_ERROR("drav::test", "from inside the sink");
    }
  });
  DRAV_LOG_DEBUG("drav::test", "outer");
  EXPECT_EQ(depth, 2);
  EXPECT_EQ(lg::log_level(), DravLogLevel::Info);
  lg::set_log_callback(nullptr);
}

TEST(LogLine, ExactFormat) {
  using namespace std::chrono;
  const sys_days day = sys_days(year_month_day(year(2026), month(12), std::chrono::day(15)));
  // The extra 999 microseconds show that the time is cut to .123 and not rounded up to .124.
  const auto t = day + hours(17) + minutes(27) + seconds(31) + milliseconds(123) + microseconds(999);
  EXPECT_EQ(lg::format_log_line(t, "-", 2, "drav_storage::maintenance", "two\nlines"),
            "[2026-12-15T17:27:31.123Z] [-] [Debug] [drav_storage::maintenance] two\nlines");
  // At exact midnight the zero fields are still printed in full, and an empty message leaves the
  // space after the target.
  EXPECT_EQ(lg::format_log_line(day, "c1", 5, "t", ""), "[2026-12-15T00:00:00.000Z] [c1] [Error] [t] ");
  EXPECT_EQ(lg::level_name(3), "Info");
  EXPECT_EQ(lg::level_name(4), "Warn");
}

// File logging starts once a process and stays on: the tests that need it off run first.
TEST(LogRouting, WithoutFileLoggingCallsStillGetTheirEvents) {
  // The callback delivers to the routing function, which finds the running call through this hook;
  // both are needed for an event to reach the call.
  lg::set_current_call_hook(fake_hook);
  lg::set_log_callback(lg::route_log_message);
  lg::set_log_level(DravLogLevel::Debug);
  EXPECT_FALSE(lg::log_writer_installed());
  current_call = std::make_shared<FakeCall>();
  for (auto level : {DravLogLevel::Debug, DravLogLevel::Info, DravLogLevel::Warn, DravLogLevel::Error})
    DRAV_LOG(level, "drav::util", "m");
  ASSERT_EQ(current_call->events.size(), 4u);
  EXPECT_EQ(current_call->events[3].level, 5u);
  // Clears this thread's slot, so that later messages from the main thread count as outside any
  // call.
  current_call = nullptr;
}

TEST(LogRouting, FolderThatCannotBeCreatedLeavesFileLoggingOff) {
  TempDir dir;
  // A plain file where a parent folder is needed makes creation fail for every user, whatever
  // their permissions.
  std::ofstream(dir.path() / "plain-file") << "x";
  EXPECT_FALSE(lg::start_file_logging(dir.path() / "plain-file" / "logs", "drav", 8));
  EXPECT_FALSE(lg::log_writer_installed());
}

// The whole road of a message once file logging is on: a file line written by the
// writer thread, and an event for the call during which it was emitted.
TEST(LogRouting, LinesReachFileAndTheRunningCallsCallback) {
  TempDir dir;
  lg::set_current_call_hook(fake_hook);
  ASSERT_TRUE(lg::start_file_logging(dir.path() / "logs", "drav", 8));
  lg::set_log_callback(lg::route_log_message);
  lg::set_log_level(DravLogLevel::Debug);

  auto call = std::make_shared<FakeCall>();
  // The call is set inside the worker because the slot is thread-local. Joining before the next
  // message fixes the order of the file lines: Info, Warn, Error.
  std::thread worker([&] {
    current_call = call;
    DRAV_LOG_INFO("drav_revision::fs::realize", "inside the call");
    DRAV_LOG(DravLogLevel::Trace, "drav::test", "trace is below the threshold");
    current_call = nullptr;
  });
  worker.join();
  DRAV_LOG_WARN("drav_storage::maintenance", "outside any call");
  // Levels below Debug never reach the file even when a sink forwards them.
  lg::route_log_message(1, "drav::test", 10, "trace line", 10);
  // Serves as the end marker: once it is in the file, the lines queued before it are expected
  // there too, so an unwanted trace line would show up in the count.
  DRAV_LOG_ERROR("drav::test", "last");

  const auto log = dir.path() / "logs" / "drav.log";
  const std::string content = wait_for(log, "last\n");
  std::vector<std::string> lines;
  // Each pass reads into a freshly added element. The read that fails at the end leaves one empty
  // element behind, which is removed afterwards: three lines give four elements.
  for (std::istringstream in(content); std::getline(in, lines.emplace_back());) {
  }
  lines.pop_back();
  ASSERT_EQ(lines.size(), 3u) << content;
  auto m = parse_line(lines[0]);
  ASSERT_EQ(m.size(), 5u) << lines[0];
  EXPECT_TRUE(is_rfc3339_millis_utc(m[0])) << m[0];
  EXPECT_EQ(m[1], "client-7");
  EXPECT_EQ(m[2], "Info");
  EXPECT_EQ(m[3], "drav_revision::fs::realize");
  EXPECT_EQ(m[4], "inside the call");
  m = parse_line(lines[1]);
  ASSERT_EQ(m.size(), 5u) << lines[1];
  EXPECT_EQ(m[1], "-");
  EXPECT_EQ(m[2], "Warn");
  EXPECT_EQ(m[4], "outside any call");
  m = parse_line(lines[2]);
  ASSERT_EQ(m.size(), 5u) << lines[2];
  EXPECT_EQ(m[2], "Error");

  // The messages sent from the main thread had no running call, so only the worker's Info message
  // became an event.
  ASSERT_EQ(call->events.size(), 1u);
  EXPECT_EQ(call->events[0].level, 3u);
  EXPECT_EQ(call->events[0].target, "drav_revision::fs::realize");
  EXPECT_EQ(call->events[0].message, "inside the call");
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(call->events[0].time_ms, static_cast<std::uint64_t>(now_ms));
  // Together with the upper bound this pins the unit and the epoch: Unix milliseconds, at most one
  // minute old.
  EXPECT_GT(call->events[0].time_ms, static_cast<std::uint64_t>(now_ms - 60000));

  // The writer thread is named after its role.
  bool named = false;
  // Linux lists each thread of the process here and keeps its name in "comm", cut to 15
  // characters, so only the prefix is compared.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    named |= read_file(task.path() / "comm").rfind("log-writer-", 0) == 0;
  EXPECT_TRUE(named);

  // A second configuration cannot move file logging elsewhere.
  EXPECT_FALSE(lg::start_file_logging(dir.path() / "other", "drav", 8));
  DRAV_LOG_INFO("drav::test", "still first folder");
  EXPECT_NE(wait_for(log, "still first folder").find("still first folder"), std::string::npos);
  // Also holds when the file was never created, since it then reads as empty.
  EXPECT_EQ(read_file(dir.path() / "other" / "drav.log"), "");
}
