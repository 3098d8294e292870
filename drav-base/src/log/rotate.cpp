/*
 * Appends log bytes to one current file and moves that file to a dated name once the local day has
 * changed. create prepares the folder and file; write compares the clock with next_rotation_ and
 * calls rotate when it is reached. A rotation ends in reopen, which sets descriptor, label and
 * deadline together, so label_ is the day under which the open file will be filed next. Rotations
 * hold the folder's lock, plain writes do not.
 */
#include "drav_base/log/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "drav_base/fs/lock.h"
#include "local_time.h"

namespace drav_base::log::rotate {

namespace {

using std::chrono::seconds;

class LogFileErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "log file"; }
  std::string message(int) const override { return "log file not available"; }
};

std::error_code last_error() { return {errno, std::generic_category()}; }

// Checks the shape of each sequence: the lead byte gives the number of continuation bytes, and 9
// marks a byte that cannot lead. C3 A9 has extra 1 and passes; C3 alone fails, because i + extra
// reaches the end of the text.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : 9;
    if (extra == 9 || i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

// Never destroyed: the log writer may still report with it while the process exits, and a
// destroyed category ends its reader in a pure virtual call.
std::error_code log_file_not_available() {
  static const LogFileErrorCategory* const category = new LogFileErrorCategory;
  // The value must not be 0, which an error_code reports as no error.
  return {1, *category};
}

std::int64_t system_now() {
  const auto now = std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::max<std::int64_t>(now, 0);
}

std::string local_date_label(std::int64_t unix_seconds) {
  // In UTC, 1700000000 falls on day 19675, which gives "2023-11-14". The zero padding makes labels
  // sort by date as plain text, and the pruning in rotate relies on that.
  const std::chrono::year_month_day day{std::chrono::sys_days(std::chrono::days(local_day_of(unix_seconds)))};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return text;
}

std::string today_label() { return local_date_label(system_now()); }

// Works in local seconds, then converts back to an instant. In UTC, 1700000000 gives today =
// 1699920000 and tomorrow = 1700006400, which is the result.
std::int64_t next_midnight_ts(std::int64_t unix_seconds) {
  const std::int64_t today = local_day_of(unix_seconds) * kSecondsADay;
  const std::int64_t tomorrow = today + kSecondsADay;
  if (auto t = resolve_local(tomorrow)) return *t;
  // Where the clock jumps from 00:00 to 01:00, midnight does not exist and 01:00 is the first
  // moment of the new day.
  if (auto t = resolve_local(tomorrow + 3600)) return *t;
  if (auto t = resolve_local(today)) return *t + kSecondsADay;
  return 0;
}

std::int64_t next_midnight_ts() { return next_midnight_ts(system_now()); }

Result<RotatingLogFile, std::error_code> RotatingLogFile::create(std::filesystem::path folder, std::string prefix,
                                                                std::size_t keep, Clock clock) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // 0777 before the umask
  if (ec) return Err(ec);

  RotatingLogFile file;
  file.current_path_ = folder / (prefix + ".log");
  file.folder_ = std::move(folder);
  file.prefix_ = std::move(prefix);
  file.keep_ = keep;
  file.clock_ = clock ? std::move(clock) : Clock(system_now);
  const std::int64_t now = file.clock_();
  file.label_ = local_date_label(now);
  file.next_rotation_ = next_midnight_ts(now);

  // Content of an earlier day goes to that day's dated name before anything new is
  // written into it.
  struct stat st;
  if (::stat(file.current_path_.c_str(), &st) == 0) {
    const std::string modified = local_date_label(st.st_mtim.tv_sec);
    if (modified != file.label_) {
      // rotate builds the dated name from label_, so it must hold the file's own day here; the
      // reopen at its end sets it back to the present day.
      file.label_ = modified;
      if (auto r = file.rotate(); !r) return Err(r.error());
      return file;
    }
  }
  if (auto r = file.reopen(); !r) return Err(r.error());
  return file;
}

// Assignment closes a descriptor already held, so fd_ must start out negative here.
RotatingLogFile::RotatingLogFile(RotatingLogFile&& other) noexcept { *this = std::move(other); }

RotatingLogFile& RotatingLogFile::operator=(RotatingLogFile&& other) noexcept {
  if (this != &other) {
    close_file();
    folder_ = std::move(other.folder_);
    current_path_ = std::move(other.current_path_);
    prefix_ = std::move(other.prefix_);
    keep_ = other.keep_;
    label_ = std::move(other.label_);
    next_rotation_ = other.next_rotation_;
    fd_ = std::exchange(other.fd_, -1);
    clock_ = std::move(other.clock_);
  }
  return *this;
}

RotatingLogFile::~RotatingLogFile() { close_file(); }

void RotatingLogFile::close_file() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<void, std::error_code> RotatingLogFile::reopen() {
  // O_APPEND puts each write at the current end of the file, so processes sharing it do not
  // overwrite each other's lines.
  const int fd = ::open(current_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Err(last_error());
  // Reached only with the new file open. A failed open leaves label_ and next_rotation_ as they
  // were, so after a failed rotation the next write past the deadline tries again.
  close_file();
  fd_ = fd;
  const std::int64_t now = clock_();
  label_ = local_date_label(now);
  next_rotation_ = next_midnight_ts(now);
  return {};
}

namespace {

// Serialises rotations of processes that share the folder.
Result<fs::lock::FSLock, std::error_code> lock_folder(const std::filesystem::path& folder) {
  try {
    return fs::lock::FSLock::acquire_directory_lock(folder);
  } catch (const fs::lock::LockError& e) {
    return Err(e.code());
  }
}

}  // namespace

Result<void, std::error_code> RotatingLogFile::rotate() {
  // Held until return, so the check for the dated file, the rename and the pruning are one step to
  // other processes. One that comes second finds the dated file present, skips the rename and just
  // reopens the new current file.
  auto lock = lock_folder(folder_);
  if (!lock) return Err(lock.error());

  close_file();
  const std::string dated_prefix = prefix_ + ".log.";
  const auto target = folder_ / (dated_prefix + label_);
  std::error_code ec;
  // When the dated file already exists the current file keeps its name (and its lines)
  // and is rotated under a later date.
  if (!std::filesystem::exists(target, ec) && !ec) {
    std::filesystem::rename(current_path_, target, ec);  // a missing current file is fine

    std::vector<std::filesystem::path> dated;
    // The iterator's constructor sets ec afresh, which drops any error left by the rename.
    for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (valid_utf8(name) && name.size() >= dated_prefix.size() &&
          name.compare(0, dated_prefix.size(), dated_prefix) == 0)
        dated.push_back(it->path());
    }
    std::sort(dated.begin(), dated.end());
    // Removes the oldest names first: with 5 dated files and keep_ at 3, indexes 0 and 1 go. With
    // keep_ or fewer files the loop does not run.
    for (std::size_t i = 0; i + keep_ < dated.size(); ++i) std::filesystem::remove(dated[i], ec);
  }
  return reopen();
}

Result<std::size_t, std::error_code> RotatingLogFile::write(std::span<const char> bytes) {
  if (clock_() >= next_rotation_) {
    if (auto r = rotate(); !r) return Err(r.error());
  }
  if (fd_ < 0) return Err(log_file_not_available());
  // A single write call, which may take fewer bytes than given; the returned count tells the
  // caller how many were accepted.
  const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
  if (n < 0) return Err(last_error());
  return static_cast<std::size_t>(n);
}

}  // namespace drav_base::log::rotate
