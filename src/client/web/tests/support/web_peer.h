/*
 * Runs an httplib server on its own thread for as long as the WebPeer lives. One handler takes
 * every GET and POST, records the request and looks up the reply for its path. Tests set replies
 * and read the record from their own thread, so one mutex guards both.
 */
#pragma once

// A web service on loopback for the shell's tests: it answers each path with a fixed status and
// body and keeps the requests it received. Handed out only once it listens.

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nalvo::testing {

class WebPeer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string type = "application/json";
  };
  struct Seen {
    std::string method, path, body, authorization, content_type;
    std::multimap<std::string, std::string> query;
  };

  WebPeer() {
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
      // Copied under the lock, so the response can be built after the lock is released even if
      // answer() replaces the entry meanwhile.
      Answer answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        Seen seen{request.method, request.path, request.body, request.get_header_value("Authorization"),
                  request.get_header_value("Content-Type"), {}};
        for (const auto& [k, v] : request.params) seen.query.emplace(k, v);
        seen_.push_back(std::move(seen));
        const auto it = answers_.find(request.path);
        // A path without a reply gets a 404 and is still recorded.
        if (it != answers_.end()) answer = it->second;
        else answer.status = 404;
      }
      response.status = answer.status;
      if (!answer.body.empty()) response.set_content(answer.body, answer.type.c_str());
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    // The port is known before the thread starts, so url() needs no lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~WebPeer() {
    // Makes listen_after_bind return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  void answer(const std::string& path, Answer a) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = std::move(a);
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> seen_;
};

}  // namespace nalvo::testing
