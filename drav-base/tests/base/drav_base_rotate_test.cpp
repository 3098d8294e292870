/*
 * Drives a daily rotating log file with a hand-moved clock, a fixed time zone and a temporary
 * folder, so that no test has to wait for midnight. A test typically prepares files, opens the
 * log, moves the clock, writes, and then compares the names and contents in the folder. Rotation
 * happens inside a write, so moving the clock alone changes nothing on disk. Covered are the
 * midnight calculation across clock changes, the naming of dated files, pruning, name collisions
 * and an error value used during process exit.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "drav_base/log/rotate.h"
#include "drav_test/temp_dir.h"

namespace fs = std::filesystem;
using drav_base::log::rotate::RotatingLogFile;
namespace rot = drav_base::log::rotate;

namespace {

using drav_test::TempDir;

// Sets TZ for one test and restores it afterwards.
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) {
    // Copies the old value before setenv can invalidate the pointer. An unset variable stays
    // distinct from an empty one, so the destructor knows to remove it.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take over the new zone; changing the environment variable alone does not
    // guarantee that for every time function.
    tzset();
  }
  ~ScopedTz() {
    if (old_) setenv("TZ", old_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Unix seconds of a UTC wall-clock time.
std::int64_t utc(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
  using namespace std::chrono;
  // The variable is already in scope in its own initializer and hides the type of the same name,
  // hence the qualified std::chrono::day.
  const sys_days day = sys_days(year_month_day(year(y), month(m), std::chrono::day(d)));
  return duration_cast<seconds>((day + hours(h) + minutes(min) + seconds(s)).time_since_epoch()).count();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is closed when the statement ends, so the text is in the file on return.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

void set_mtime(const fs::path& path, std::int64_t unix_seconds) {
  // Sets access and modification time alike. A failed assertion leaves only this helper, and the
  // calling test goes on.
  timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  names.erase("lock");  // the folder lock's file
  return names;
}

void write_all(RotatingLogFile& file, const std::string& text) {
  auto n = file.write(std::span<const char>(text.data(), text.size()));
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(n.value(), text.size());
}

// A clock the test moves by hand.
struct ManualClock {
  // Shared, so the copy of the clock inside the log file sees each change the test makes.
  std::shared_ptr<std::int64_t> now = std::make_shared<std::int64_t>(0);
  rot::Clock clock() const {
    // Captures the pointer by value, so the function stays usable even after this object is gone.
    return [now = now] { return *now; };
  }
};

}  // namespace

TEST(NextMidnight, LocalMidnightAcrossZonesAndClockChanges) {
  // Times are in UTC. Berlin is at UTC+1 in December, so its midnight is 23:00 UTC: 12:00 UTC
  // leads to 23:00 the same day, but 23:30 UTC is already 00:30 local on the 16th and leads to
  // 23:00 UTC on the 16th.
  struct Case {
    const char* zone;
    std::int64_t now;
    std::int64_t expected;
    const char* why;
  } cases[] = {
      {"UTC", utc(2026, 12, 15, 12), utc(2026, 12, 16), "plain day"},
      {"Europe/Berlin", utc(2026, 12, 15, 12), utc(2026, 12, 15, 23), "UTC+1"},
      {"Europe/Berlin", utc(2026, 12, 15, 23, 30), utc(2026, 12, 16, 23), "already the next local day"},
      // Chile moves 00:00 to 01:00 on 2026-09-06: the rotation is due at 01:00 (-03).
      {"America/Santiago", utc(2026, 9, 5, 16), utc(2026, 9, 6, 4), "midnight skipped"},
      // Cuba repeats 00:00-01:00 on 2026-11-01: the earlier midnight (-04) counts.
      {"America/Havana", utc(2026, 10, 31, 16), utc(2026, 11, 1, 4), "midnight twice"},
  };
  for (const auto& c : cases) {
    // Lives for one round, so each case starts from the original zone.
    ScopedTz tz(c.zone);
    EXPECT_EQ(rot::next_midnight_ts(c.now), c.expected) << c.zone << ": " << c.why;
  }
}

TEST(RotatingLogFile, StartupMovesAnEarlierDaysFileToItsDatedName) {
  ScopedTz tz("UTC");
  TempDir dir;
  ManualClock clock;
  *clock.now = utc(2026, 12, 15, 10);
  write_file(dir.path() / "drav.log", "old line\n");
  // Must follow the write, which sets the modification time to the present. The dated name comes
  // from this time: the 13th, neither the day before the start nor the start day.
  set_mtime(dir.path() / "drav.log", utc(2026, 12, 13, 18));

  auto file = RotatingLogFile::create(dir.path(), "drav", 8, clock.clock());
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(read_file(dir.path() / "drav.log.2026-12-13"), "old line\n");
  EXPECT_EQ(file.value().label(), "2026-12-15");
  write_all(file.value(), "new line\n");
  EXPECT_EQ(read_file(dir.path() / "drav.log"), "new line\n");
}

TEST(RotatingLogFile, StartupAppendsToTodaysFile) {
  ScopedTz tz("UTC");
  TempDir dir;
  ManualClock clock;
  *clock.now = utc(2026, 12, 15, 10);
  write_file(dir.path() / "drav.log", "earlier today\n");
  // 01:00 on the day the clock shows, so the file still belongs to today and must not be renamed.
  set_mtime(dir.path() / "drav.log", utc(2026, 12, 15, 1));

  auto file = RotatingLogFile::create(dir.path(), "drav", 8, clock.clock());
  ASSERT_TRUE(file);
  write_all(file.value(), "later\n");
  EXPECT_EQ(read_file(dir.path() / "drav.log"), "earlier today\nlater\n");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"drav.log"});
}

TEST(RotatingLogFile, RotatesAtTheFirstWriteAfterLocalMidnightOnly) {
  ScopedTz tz("Europe/Berlin");
  TempDir dir;
  ManualClock clock;
  *clock.now = utc(2026, 12, 15, 22, 59, 58);  // 23:59:58 local
  auto created = RotatingLogFile::create(dir.path(), "drav", 8, clock.clock());
  ASSERT_TRUE(created);
  // Refers into the result object, which therefore has to outlive all uses of the file.
  auto& file = created.value();
  write_all(file, "a\n");
  *clock.now += 1;  // 23:59:59
  write_all(file, "b\n");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"drav.log"});
  *clock.now += 1;  // 00:00:00 local, 16 December
  write_all(file, "c\n");
  // The third write rotated first and wrote afterwards: "c" is in the new file, and the old one
  // carries the day that ended.
  EXPECT_EQ(read_file(dir.path() / "drav.log.2026-12-15"), "a\nb\n");
  EXPECT_EQ(read_file(dir.path() / "drav.log"), "c\n");
  EXPECT_EQ(file.label(), "2026-12-16");
}

// A file quiet for days is named after the day it was opened, at its next write.
TEST(RotatingLogFile, QuietDaysRotateUnderTheOpeningDay) {
  ScopedTz tz("UTC");
  TempDir dir;
  ManualClock clock;
  *clock.now = utc(2026, 12, 10, 8);
  auto created = RotatingLogFile::create(dir.path(), "drav", 8, clock.clock());
  ASSERT_TRUE(created);
  write_all(created.value(), "a\n");
  *clock.now = utc(2026, 12, 14, 9);
  write_all(created.value(), "b\n");
  // Four days passed but only one rotation took place, so there are no files for the 11th to the
  // 13th. The extra parentheses keep the comma in the braces from splitting the macro argument.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"drav.log", "drav.log.2026-12-10"}));
}

TEST(RotatingLogFile, RotationOnADayWhoseMidnightIsSkipped) {
  ScopedTz tz("America/Santiago");
  TempDir dir;
  ManualClock clock;
  *clock.now = utc(2026, 9, 6, 3, 59, 59);  // 23:59:59 (-04) on 5 September
  auto created = RotatingLogFile::create(dir.path(), "drav", 8, clock.clock());
  ASSERT_TRUE(created);
  auto& file = created.value();
  EXPECT_EQ(file.next_rotation(), utc(2026, 9, 6, 4));
  write_all(file, "before\n");
  *clock.now += 1;  // 01:00:00 (-03) on 6 September
  write_all(file, "after\n");
  EXPECT_EQ(read_file(dir.path() / "drav.log.2026-09-05"), "before\n");
  EXPECT_EQ(read_file(dir.path() / "drav.log"), "after\n");
  EXPECT_EQ(file.label(), "2026-09-06");
  // The next midnight is at -03, thus 03:00 UTC and only 23 hours after this rotation; adding a
  // fixed 24 hours would miss it.
  EXPECT_EQ(file.next_rotation(), utc(2026, 9, 7, 3));
}

TEST(RotatingLogFile, PrunesTheOldestDatedFilesAndNothingElse) {
  ScopedTz tz("UTC");
  TempDir dir;
  ManualClock clock;
  *clock.now = utc(2026, 12, 15, 10);
  // Eight dated files match the limit given to create, so the next rotation exceeds it by one.
  for (int d = 1; d <= 8; ++d) write_file(dir.path() / ("drav.log.2026-11-0" + std::to_string(d)), "x");
  // Older than every file of this log, so it would be the first to go if the prefix were ignored.
  write_file(dir.path() / "other.log.2026-01-01", "not ours");
  write_file(dir.path() / "notes.txt", "not ours");
  write_file(dir.path() / "drav.log.\xff", "name is not UTF-8: never pruned");
  auto created = RotatingLogFile::create(dir.path(), "drav", 8, clock.clock());
  ASSERT_TRUE(created);
  write_all(created.value(), "today\n");

  *clock.now = utc(2026, 12, 16, 0, 0, 1);
  write_all(created.value(), "tomorrow\n");  // nine dated files now: the oldest goes
  std::set<std::string> expected{"drav.log", "drav.log.2026-12-15", "other.log.2026-01-01", "notes.txt",
                                 "drav.log.\xff"};
  // Starts at 2 because the file of 1 November is the one removed.
  for (int d = 2; d <= 8; ++d) expected.insert("drav.log.2026-11-0" + std::to_string(d));
  EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(RotatingLogFile, ExistingDatedFileKeepsTheCurrentFileInPlace) {
  ScopedTz tz("UTC");
  TempDir dir;
  ManualClock clock;
  *clock.now = utc(2026, 12, 15, 10);
  // With a limit of one, the dated files added below would be too many if pruning ran.
  auto created = RotatingLogFile::create(dir.path(), "drav", 1, clock.clock());
  ASSERT_TRUE(created);
  write_all(created.value(), "one\n");
  // Created only after the log was opened, so the name is first found taken by the rotation during
  // the next write.
  write_file(dir.path() / "drav.log.2026-12-15", "already here");
  write_file(dir.path() / "drav.log.2026-12-01", "would be pruned");

  *clock.now = utc(2026, 12, 16, 0, 0, 1);
  write_all(created.value(), "two\n");
  // When the dated name is taken, nothing is renamed or overwritten: writing goes on in the
  // current file, and pruning is skipped as well.
  EXPECT_EQ(read_file(dir.path() / "drav.log"), "one\ntwo\n");
  EXPECT_EQ(read_file(dir.path() / "drav.log.2026-12-15"), "already here");
  EXPECT_TRUE(fs::exists(dir.path() / "drav.log.2026-12-01"));
}

TEST(RotatingLogFile, FolderIsCreatedAndBadFolderFails) {
  TempDir dir;
  // Both folder levels are missing and must be created. No clock is passed, as the result does not
  // depend on the date.
  auto created = RotatingLogFile::create(dir.path() / "a" / "b", "app", 8);
  ASSERT_TRUE(created);
  EXPECT_TRUE(fs::exists(dir.path() / "a" / "b" / "app.log"));

  write_file(dir.path() / "file", "x");
  EXPECT_FALSE(RotatingLogFile::create(dir.path() / "file" / "logs", "app", 8));
}

namespace {
void report_unavailable_file_at_exit() {
  // Ends the process at once with a code that carries the result: 7 if the message is intact, 8 if
  // not. Calling std::exit again from an exit handler would be undefined.
  std::_Exit(rot::log_file_not_available().message() == "log file not available" ? 7 : 8);
}
}  // namespace

// The log writer may still find its file unavailable while the process exits, in work the exit
// stops only in a handler registered before that error was first made: its category outlives the
// exit's destruction of what was built later.
TEST(RotateDeathTest, TheUnavailableFileErrorOutlivesTheProcessExit) {
  // This style runs the test binary anew for the child, so the error has not been made there by an
  // earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit work runs in reverse order of registration, so an object with a registered destructor
  // built after the handler would be destroyed before the handler runs. Code 7 also proves that
  // the handler ran, since the plain exit would give 0.
  EXPECT_EXIT(
      {
        std::atexit(report_unavailable_file_at_exit);
        (void)rot::log_file_not_available();  // built now, after the handler
        std::exit(0);
      },
      ::testing::ExitedWithCode(7), "");
}
