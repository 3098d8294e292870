#pragma once
// The byte sink behind the library's log files: one current file per folder and prefix
// ("drav.log"), moved to a dated name ("drav.log.2026-12-14") at the first write of a new
// local day, with the number of dated files bounded. Used by one thread only (the log
// writer); rotations of processes sharing a folder are serialised by the folder's lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>

#include "drav_base/error/result.h"

namespace drav_base::log::rotate {

// Unix time in whole seconds; injectable so that day changes can be exercised.
using Clock = std::function<std::int64_t()>;
std::int64_t system_now();

// Local date of `unix_seconds` as "%Y-%m-%d". The local zone is $TZ as the C library reads
// it (a zone of the system's database or a rule text), else the system's.
std::string local_date_label(std::int64_t unix_seconds);
std::string today_label();
// The next local midnight after `unix_seconds` (the earlier instant when it occurs
// twice; 01:00 when the clock jumps over midnight).
std::int64_t next_midnight_ts(std::int64_t unix_seconds);
std::int64_t next_midnight_ts();

class RotatingLogFile {
 public:
  static Result<RotatingLogFile, std::error_code> create(std::filesystem::path folder, std::string prefix,
                                                         std::size_t keep, Clock clock = system_now);
  RotatingLogFile(RotatingLogFile&& other) noexcept;
  RotatingLogFile& operator=(RotatingLogFile&& other) noexcept;
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;
  ~RotatingLogFile();

  Result<void, std::error_code> reopen();
  Result<void, std::error_code> rotate();
  // One write(2) of the bytes; callers repeat partial writes.
  Result<std::size_t, std::error_code> write(std::span<const char> bytes);

  const std::filesystem::path& current_path() const { return current_path_; }
  const std::string& label() const { return label_; }
  std::int64_t next_rotation() const { return next_rotation_; }

 private:
  RotatingLogFile() = default;
  void close_file();

  std::filesystem::path folder_;
  std::filesystem::path current_path_;
  std::string prefix_;
  std::size_t keep_ = 0;
  std::string label_;
  std::int64_t next_rotation_ = 0;
  int fd_ = -1;
  Clock clock_;
};

// The error of a write while no file is open ("log file not available").
std::error_code log_file_not_available();

}  // namespace drav_base::log::rotate
