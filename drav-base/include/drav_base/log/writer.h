#pragma once
// The thread that owns a log file: emitting threads only queue finished lines, so a slow
// disk never holds them up, and lines from all threads reach the file in queue order.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "drav_base/log/rotate.h"

namespace drav_base::log {

class LogWriter {
 public:
  // Starts the thread "log-writer-{n}", which becomes the file's only user.
  explicit LogWriter(rotate::RotatingLogFile file);
  // Closes the queue; the thread writes what is queued, closes the file and ends.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues one line; the writer adds the "\n". Never blocks on the file.
  void send(std::string line);

 private:
  void run(rotate::RotatingLogFile file, int number);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace drav_base::log
