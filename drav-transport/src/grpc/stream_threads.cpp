#include "drav_transport/grpc/stream_threads.h"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "drav_base/log/log.h"

namespace drav_transport::grpc {

namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable changed;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::thread> threads;  // started and not yet joined
  std::vector<std::uint64_t> ended;              // ids whose body has returned
  std::vector<std::weak_ptr<StreamControl>> streams;
};

Registry& registry() {
  static Registry* const r = new Registry();  // process-wide, never freed
  return *r;
}

// Joins the threads whose body has returned; called without the registry's lock.
void join_ended(std::vector<std::thread> threads) {
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::vector<std::thread> take_ended(Registry& r) {
  std::vector<std::thread> out;
  for (std::uint64_t id : r.ended) {
    auto it = r.threads.find(id);
    if (it == r.threads.end()) continue;
    out.push_back(std::move(it->second));
    r.threads.erase(it);
  }
  r.ended.clear();
  return out;
}

}  // namespace

void start_stream_thread(std::weak_ptr<StreamControl> stream, std::function<void()> body) {
  // A process that ends with streams open ends them on its way out. Registered once a stream
  // runs over a channel, after the TLS library registered its own clean-up, this runs before
  // that clean-up, which the threads' ends would otherwise race.
  static std::once_flag exit_handler;
  std::call_once(exit_handler, [] { std::atexit([] { end_stream_threads(std::chrono::seconds(10)); }); });
  Registry& r = registry();
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(r.mu);
    finished = take_ended(r);
    std::erase_if(r.streams, [](const std::weak_ptr<StreamControl>& s) { return s.expired(); });
    r.streams.push_back(std::move(stream));
    const std::uint64_t id = r.next_id++;
    // The thread reports its end under the lock that its own entry is made under, so an end
    // is never seen before the entry.
    r.threads.emplace(id, std::thread([id, body = std::move(body)]() mutable {
      body();
      body = nullptr;  // what the body captured (the stream) goes before the end is reported
      Registry& reg = registry();
      std::lock_guard lock(reg.mu);
      reg.ended.push_back(id);
      reg.changed.notify_all();
    }));
  }
  join_ended(std::move(finished));
}

void end_stream_threads(std::chrono::milliseconds limit) {
  Registry& r = registry();
  const auto start = std::chrono::steady_clock::now();
  auto control = [&](bool cancel) {
    std::vector<std::shared_ptr<StreamControl>> open;
    {
      std::lock_guard lock(r.mu);
      for (const auto& s : r.streams)
        if (auto live = s.lock()) open.push_back(std::move(live));
    }
    for (const auto& s : open) cancel ? s->cancel() : s->close();
  };
  auto all_ended = [&] { return r.ended.size() == r.threads.size(); };
  control(false);
  {
    std::unique_lock lock(r.mu);
    r.changed.wait_until(lock, start + limit / 2, all_ended);
  }
  control(true);
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(r.mu);
    if (!r.changed.wait_until(lock, start + limit, all_ended)) {
      DRAV_LOG_WARN("drav_transport::grpc::storage_client",
                    std::to_string(r.threads.size() - r.ended.size()) + " storage stream threads still running at shutdown");
    }
    finished = take_ended(r);
  }
  join_ended(std::move(finished));
}

}  // namespace drav_transport::grpc
