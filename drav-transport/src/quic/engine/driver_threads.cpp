#include "drav_transport/quic/engine/driver_threads.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drav_base/log/log.h"
#include "quic/engine/conn_core.h"

namespace drav_transport::quic::engine {

namespace {

struct Entry {
  std::thread thread;
  std::weak_ptr<detail::Driver> driver;
  bool server = false;
  bool ended = false;
};

struct Registry {
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Entry> threads;  // started and not yet joined
  // Set once the process ends: a connection opened after that (a reconnect of work still
  // running) would have no one left to end it.
  bool refusing = false;
};

Registry& registry() {
  static Registry* const r = new Registry();  // process-wide, never freed
  return *r;
}

std::vector<std::thread> take_ended(Registry& r) {
  std::vector<std::thread> out;
  for (auto it = r.threads.begin(); it != r.threads.end();) {
    if (it->second.ended) {
      out.push_back(std::move(it->second.thread));
      it = r.threads.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// Called without the registry's lock.
void join_all(std::vector<std::thread> threads) {
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

void end_driver_threads(std::chrono::milliseconds limit, bool listeners_too) {
  Registry& r = registry();
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<std::shared_ptr<detail::Driver>> open;
  std::vector<std::uint64_t> awaited;
  {
    std::lock_guard lock(r.mu);
    if (listeners_too) r.refusing = true;
    for (auto& [id, entry] : r.threads) {
      if (entry.server && !listeners_too) continue;
      awaited.push_back(id);
      if (auto d = entry.driver.lock()) open.push_back(std::move(d));
    }
  }
  for (const auto& d : open) d->close_all("shutting down");
  open.clear();  // the threads hold their drivers themselves while they run
  auto all_ended = [&] {
    for (std::uint64_t id : awaited) {
      auto it = r.threads.find(id);
      if (it != r.threads.end() && !it->second.ended) return false;
    }
    return true;
  };
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(r.mu);
    if (!r.changed.wait_until(lock, until, all_ended)) {
      DRAV_LOG_WARN("drav_transport::quic::engine", "QUIC driver threads still running at shutdown");
    }
    finished = take_ended(r);
  }
  join_all(std::move(finished));
}

}  // namespace

namespace detail {

bool start_driver_thread(const std::shared_ptr<Driver>& driver, bool server) {
  // A process that ends with connections open ends them on its way out. Registered once a
  // socket is driven, this runs before the TLS library's own exit clean-up.
  static std::once_flag exit_handler;
  std::call_once(exit_handler, [] { std::atexit([] { end_all_driver_threads(std::chrono::seconds(10)); }); });
  Registry& r = registry();
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(r.mu);
    if (r.refusing) return false;
    finished = take_ended(r);
    const std::uint64_t id = r.next_id++;
    Entry& entry = r.threads[id];
    entry.driver = driver;
    entry.server = server;
    // The thread reports its end under the lock its entry is made under, so an end is never
    // seen before the entry.
    try {
      entry.thread = std::thread([id, self = driver]() mutable {
        const std::string name = "drav-quic-" + std::to_string(id);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        self->run();
        self.reset();  // the driver (and the connections it held) go before the end is reported
        Registry& reg = registry();
        std::lock_guard lock(reg.mu);
        reg.threads[id].ended = true;
        reg.changed.notify_all();
      });
    } catch (...) {
      r.threads.erase(id);
      throw;
    }
  }
  join_all(std::move(finished));
  return true;
}

}  // namespace detail

void end_client_driver_threads(std::chrono::milliseconds limit) { end_driver_threads(limit, false); }

void end_all_driver_threads(std::chrono::milliseconds limit) { end_driver_threads(limit, true); }

std::size_t running_driver_threads() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::size_t n = 0;
  for (const auto& [id, entry] : r.threads) n += entry.ended ? 0 : 1;
  return n;
}

}  // namespace drav_transport::quic::engine
