#pragma once
// A TCP relay on loopback between the library and a remote: it carries both directions of
// every connection, counts the bytes each way, and on demand ends every open connection with a reset
// (as a dropped network path or a crashed front end does), turns what the remote sends on every
// open connection into noise (as a broken hop between the two does), refuses new ones, or takes
// new ones and never answers them (as a remote that hangs while its system still accepts
// connections).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tcp_proxy {

class TcpProxy {
 public:
  explicit TcpProxy(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      throw std::runtime_error("the relay could not listen");
    port_ = ntohs(a.sin_port);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { run(); });
  }
  ~TcpProxy() {
    stop_ = true;
    poke();
    thread_.join();
    for (auto& c : links_) {
      ::close(c.client);
      ::close(c.server);
    }
    for (int fd : held_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  // Ends every open connection with a reset on both sides.
  void reset_all() {
    resets_.fetch_add(1);
    poke();
    // The relay's thread acts on it; wait until it has.
    while (resets_done_.load() < resets_.load()) std::this_thread::yield();
  }
  // From now on, every byte the remote sends on a connection open now reaches the library
  // changed into noise (the lengths kept); later connections are carried faithfully.
  void garble_all() {
    garbles_.fetch_add(1);
    poke();
    while (garbles_done_.load() < garbles_.load()) std::this_thread::yield();
  }
  // While set, new connections are reset as soon as they are accepted.
  void refuse(bool refusing) { refusing_ = refusing; }
  // While set, new connections are accepted and held open, and nothing is ever read from them
  // or sent on them.
  void hold(bool holding) { holding_ = holding; }
  // Bytes carried in both directions, from the library to the remote (up) and back (down).
  std::uint64_t bytes() const { return up_.load() + down_.load(); }
  std::uint64_t bytes_up() const { return up_.load(); }
  std::uint64_t bytes_down() const { return down_.load(); }
  std::uint64_t accepted() const { return accepted_.load(); }

 private:
  struct Link {
    int client = -1, server = -1;
    bool garbled = false;
  };

  void poke() {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }

  static void reset(int fd) {
    linger l{1, 0};  // close with a reset, not an orderly end
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }

  int dial() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(target_port_));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  // Moves what one side has to the other, counting it into `moved`; false when the link has
  // ended.
  bool carry(int from, int to, std::atomic<std::uint64_t>& moved, bool garbled = false) {
    char buffer[65536];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    if (garbled)
      for (ssize_t i = 0; i < n; ++i) {
        noise_ = noise_ * 6364136223846793005ull + 1442695040888963407ull;
        buffer[i] = static_cast<char>(noise_ >> 56);
      }
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t w = ::write(to, buffer + sent, static_cast<std::size_t>(n - sent));
      if (w <= 0) return false;
      sent += w;
    }
    moved.fetch_add(static_cast<std::uint64_t>(n));
    return true;
  }

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (const auto& l : links_) {
        fds.push_back({l.client, POLLIN, 0});
        fds.push_back({l.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 200) < 0) continue;
      if (fds[1].revents) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      const std::uint64_t wanted = resets_.load();
      if (resets_done_.load() < wanted) {
        for (auto& l : links_) {
          reset(l.client);
          reset(l.server);
        }
        links_.clear();
        resets_done_ = wanted;
        continue;
      }
      if (const std::uint64_t garbles = garbles_.load(); garbles_done_.load() < garbles) {
        for (auto& l : links_) l.garbled = true;
        garbles_done_ = garbles;
        continue;
      }
      std::vector<Link> kept;
      for (std::size_t i = 0; i < links_.size(); ++i) {
        const Link l = links_[i];
        const short from_client = fds[2 + 2 * i].revents, from_server = fds[3 + 2 * i].revents;
        bool alive = true;
        if (from_client) alive = carry(l.client, l.server, up_);
        if (alive && from_server) alive = carry(l.server, l.client, down_, l.garbled);
        if (alive) {
          kept.push_back(l);
        } else {
          ::close(l.client);
          ::close(l.server);
        }
      }
      links_ = std::move(kept);
      if (fds[0].revents & POLLIN) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        accepted_.fetch_add(1);
        if (holding_) {
          held_.push_back(client);
          continue;
        }
        const int server = refusing_ ? -1 : dial();
        if (server < 0) {
          reset(client);
          continue;
        }
        links_.push_back({client, server});
      }
    }
  }

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::vector<Link> links_;  // the relay's thread only
  std::vector<int> held_;    // the relay's thread only, until the relay goes
  std::atomic<bool> stop_{false};
  std::atomic<bool> refusing_{false}, holding_{false};
  std::atomic<std::uint64_t> resets_{0}, resets_done_{0}, garbles_{0}, garbles_done_{0};
  std::uint64_t noise_ = 1;  // the relay's thread only
  std::atomic<std::uint64_t> up_{0}, down_{0}, accepted_{0};
  std::thread thread_;
};

}  // namespace tcp_proxy
