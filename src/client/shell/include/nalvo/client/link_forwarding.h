#pragma once

// One player per user session receives the links the desktop opens: the running player
// listens on a UNIX socket in $XDG_RUNTIME_DIR, and a second player started with a link hands
// the link over and exits. Only processes of the same user are listened to.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nalvo::client {

// The longest link a player accepts over the socket.
inline constexpr std::size_t kMaxForwardedLinkBytes = 16 * 1024;

// "$XDG_RUNTIME_DIR/vesk-player.socket"; empty when the runtime folder is not set.
std::filesystem::path link_socket_path();

// Hands the link to the player listening at the socket; true once that player has taken it.
bool forward_link_to_running_player(const std::string& link, const std::filesystem::path& socket);

class LinkListener {
 public:
  // Listens at the socket. A socket file left by a player that is gone is replaced; when a
  // live player listens there already, this throws.
  explicit LinkListener(std::filesystem::path socket);
  ~LinkListener();
  LinkListener(const LinkListener&) = delete;
  LinkListener& operator=(const LinkListener&) = delete;

  // The links received since the last call, in arrival order.
  std::vector<std::string> take_links();
  // Blocks until a link is waiting or the time is up; true when one is waiting.
  bool wait_for_link(std::chrono::milliseconds limit);
  const std::filesystem::path& socket() const { return socket_; }

 private:
  void serve();
  std::filesystem::path socket_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::string> links_;
  std::thread thread_;
};

}  // namespace nalvo::client
