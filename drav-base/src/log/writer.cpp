#include "drav_base/log/writer.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace drav_base::log {

namespace {

// Writes all of `bytes`, repeating partial and interrupted writes.
bool write_all(rotate::RotatingLogFile& file, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = file.write(std::span<const char>(bytes.data(), bytes.size()));
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      return false;
    }
    bytes.remove_prefix(n.value());
  }
  return true;
}

}  // namespace

LogWriter::LogWriter(rotate::RotatingLogFile file) {
  static std::atomic<int> next_number{1};
  try {
    thread_ = std::thread(&LogWriter::run, this, std::move(file), next_number++);
  } catch (const std::system_error&) {
    closed_ = true;  // no thread: lines sent later are dropped rather than piling up
  }
}

LogWriter::~LogWriter() {
  {
    std::lock_guard guard(mutex_);
    closed_ = true;
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void LogWriter::send(std::string line) {
  {
    std::lock_guard guard(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(line));
  }
  ready_.notify_one();
}

void LogWriter::run(rotate::RotatingLogFile file, int number) {
  const std::string name = "log-writer-" + std::to_string(number);
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) break;  // closed and drained
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    line.push_back('\n');
    // A line that cannot be written is dropped; the next one tries again (a failed
    // rotation is retried on every write).
    (void)write_all(file, line);
    lock.lock();
  }
}

}  // namespace drav_base::log
