/*
 * Accepts TCP connections on one port and decides from the first bytes of each which server gets
 * it. The accept thread starts one serve() thread per connection; that thread peeks at the bytes,
 * then passes the socket to the to_grpc_ callback, closes it, or copies bytes both ways in
 * relay(). The list open_ and the flag stopping_ are shared under mutex_, so stop() can shut down
 * whatever sockets the threads may be blocked on. Each thread closes its own sockets; stop() only
 * shuts them down and joins.
 */
#include "shared_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace vesk::demo {
namespace {

// What every HTTP/2 client sends first; gRPC speaks HTTP/2 from the first byte.
constexpr char http2_preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// sizeof counts the terminating zero of the literal, so one is taken off, leaving 24 bytes.
constexpr std::size_t http2_preface_size = sizeof http2_preface - 1;
constexpr int first_bytes_timeout_ms = 10000;

// A send may take only part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SharedPort::SharedPort(const std::string& host, int port, std::function<void(int)> to_grpc, int http_port)
    : to_grpc_(std::move(to_grpc)), http_port_(http_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
    throw std::runtime_error("the demo service cannot listen on host " + host);
  }
  listen_fd_ = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  int yes = 1;
  const bool listening = listen_fd_ >= 0 && ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
                         ::bind(listen_fd_, found->ai_addr, found->ai_addrlen) == 0 && ::listen(listen_fd_, 64) == 0;
  ::freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t bound_size = sizeof bound;
  if (!listening || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0) {
    const std::string reason = std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("the demo service could not listen on " + host + ":" + service + ": " + reason);
  }
  // Asked of the socket rather than copied from the argument, because with port 0 the system picks
  // the number at bind.
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

SharedPort::~SharedPort() { stop(); }

void SharedPort::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Shutdown, not close: it wakes a thread blocked in poll or recv while the descriptor number
    // stays taken until that thread closes it.
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes the accept call.
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before connections_ is walked without the lock: only the accept thread adds to that
  // vector, so from here it no longer changes.
  accept_thread_.join();
  ::close(listen_fd_);
  for (std::thread& connection : connections_) connection.join();
}

// Refuses once stopping_ is set, since stop() has by then walked open_ and would never shut this
// socket down.
bool SharedPort::track(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return false;
  open_.push_back(fd);
  return true;
}

void SharedPort::untrack(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
}

void SharedPort::accept_loop() {
  while (true) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      continue;  // out of descriptors for a moment: the next accept may succeed
    }
    int yes = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // The same lock as in stop(): either this sees stopping_ and drops the client, or stop() finds
    // the client in open_ and its thread in connections_.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      ::close(client);
      return;
    }
    open_.push_back(client);
    connections_.emplace_back([this, client] { serve(client); });
  }
}

void SharedPort::serve(int client) {
  // Reads the first bytes without taking them, so whichever server gets the connection
  // reads it from its start.
  char first[http2_preface_size];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(first_bytes_timeout_ms);
  bool grpc = false;
  while (true) {
    pollfd readable{client, POLLIN, 0};
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (left <= 0 || ::poll(&readable, 1, left) <= 0) break;
    const ssize_t seen = ::recv(client, first, sizeof first, MSG_PEEK);
    if (seen <= 0) break;
    // Compares only the bytes that have arrived: "PRI" alone matches so far and waits for more,
    // while "GET" differs in its first byte and goes to relay().
    if (std::memcmp(first, http2_preface, static_cast<std::size_t>(seen)) != 0) {
      relay(client);
      return;
    }
    if (static_cast<std::size_t>(seen) == http2_preface_size) {
      grpc = true;
      break;
    }
    // Part of the preface so far: the rest follows at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Untracked before the socket is closed or handed on, so stop() cannot shut down a descriptor
  // number that now belongs to someone else.
  untrack(client);
  if (!grpc) {
    ::close(client);
    return;
  }
  ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
  to_grpc_(client);
}

void SharedPort::relay(int client) {
  const int upstream = http_port_ > 0 ? connect_loopback(http_port_) : -1;
  if (upstream < 0 || !track(upstream)) {
    if (upstream >= 0) ::close(upstream);
    untrack(client);
    ::close(client);
    return;
  }
  // Each direction ends on its own (a request may be sent and its side closed before the
  // answer comes); the relay ends when both have.
  pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  const int peer[2] = {upstream, client};
  char buffer[16384];
  bool failed = false;
  while (!failed && (ends[0].fd >= 0 || ends[1].fd >= 0)) {
    if (::poll(ends, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2 && !failed; ++i) {
      if (ends[i].fd < 0 || (ends[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      // Zero is the end of this direction: the peer is told by a half-close, and the descriptor
      // becomes -1, which poll ignores, while the other direction goes on.
      if (got <= 0) {
        ::shutdown(peer[i], SHUT_WR);
        ends[i].fd = -1;
      } else if (!send_all(peer[i], buffer, static_cast<std::size_t>(got))) {
        failed = true;
      }
    }
  }
  untrack(client);
  untrack(upstream);
  ::close(client);
  ::close(upstream);
}

}  // namespace vesk::demo
