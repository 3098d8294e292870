#pragma once

// One listening port for both sides of the service. A player that connects to a service
// address reads the service's web and content paths at that same host and port, so the
// service answers both there: a connection that opens with the HTTP/2 client preface is
// handed to the gRPC server, any other is relayed to the HTTP server's own port.

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::demo {

class SharedPort {
 public:
  // Listens on `host`:`port` (0 picks a free one). `to_grpc` takes ownership of a connected
  // socket; `http_port` is where other connections are relayed (-1: they are closed).
  SharedPort(const std::string& host, int port, std::function<void(int)> to_grpc, int http_port);
  ~SharedPort();
  SharedPort(const SharedPort&) = delete;
  SharedPort& operator=(const SharedPort&) = delete;

  int port() const { return port_; }
  // Stops accepting and ends every relayed connection; returns once every thread is done.
  void stop();

 private:
  void accept_loop();
  void serve(int client);
  void relay(int client);
  bool track(int fd);
  void untrack(int fd);

  std::function<void(int)> to_grpc_;
  int http_port_ = -1;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_thread_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> open_;  // sockets of connections still being routed or relayed
  std::vector<std::thread> connections_;
};

}  // namespace vesk::demo
