#include "nalvo/client/link_forwarding.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "nalvo/client/xdg_places.h"

namespace nalvo::client {
namespace {

constexpr int kIoTimeoutMs = 2000;

bool fill_address(const std::filesystem::path& socket, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = socket.string();
  if (text.empty() || text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool wait_io(int fd, short events) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, kIoTimeoutMs);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    if (!wait_io(fd, POLLOUT)) return false;
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads up to a line feed; false on a peer that goes away, stalls or sends too much.
bool read_line(int fd, std::string& line, size_t limit) {
  line.clear();
  char buffer[1024];
  while (true) {
    if (!wait_io(fd, POLLIN)) return false;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.append(buffer, static_cast<size_t>(n));
    if (const auto end = line.find('\n'); end != std::string::npos) {
      line.resize(end);
      return true;
    }
    if (line.size() > limit) return false;
  }
}

bool someone_listens(const std::filesystem::path& socket) {
  sockaddr_un address;
  if (!fill_address(socket, address)) return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return false;
  return ::connect(fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

std::filesystem::path link_socket_path() {
  const std::filesystem::path dir = xdg_runtime_dir();
  return dir.empty() ? dir : dir / "vesk-player.socket";
}

bool forward_link_to_running_player(const std::string& link, const std::filesystem::path& socket) {
  if (link.empty() || link.size() > kMaxForwardedLinkBytes || link.find_first_of("\r\n") != std::string::npos) {
    return false;
  }
  sockaddr_un address;
  if (!fill_address(socket, address)) return false;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) return false;
  if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  const std::string message = link + "\n";
  if (!write_all(fd.fd, message.data(), message.size())) return false;
  std::string answer;
  return read_line(fd.fd, answer, 16) && answer == "ok";
}

LinkListener::LinkListener(std::filesystem::path socket) : socket_(std::move(socket)) {
  sockaddr_un address;
  if (!fill_address(socket_, address)) throw std::runtime_error("no place for the link socket: " + socket_.string());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("cannot make the link socket: ") + std::strerror(errno));
  // Made unreachable for other users from the start: the socket file gets mode 0600.
  const mode_t old_mask = ::umask(0177);
  int bound = ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (bound != 0 && errno == EADDRINUSE && !someone_listens(socket_)) {
    ::unlink(socket_.c_str());  // left by a player that is gone
    bound = ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  const int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0 || ::listen(listen_fd_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    const int error = bound != 0 ? bind_error : errno;
    ::close(listen_fd_);
    if (bound == 0) ::unlink(socket_.c_str());
    throw std::runtime_error(error == EADDRINUSE ? "another player already listens at " + socket_.string()
                                                 : "cannot listen at " + socket_.string() + ": " + std::strerror(error));
  }
  thread_ = std::thread([this] { serve(); });
}

LinkListener::~LinkListener() {
  const char stop = 1;
  (void)!::write(wake_[1], &stop, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(socket_.c_str());
}

// Serves several senders at once, so one that stalls cannot hold up the next; a sender gets
// a few seconds to send its line.
void LinkListener::serve() {
  struct Sender {
    int fd;
    std::string line;
    std::chrono::steady_clock::time_point deadline;
  };
  constexpr size_t kMaxSenders = 16;
  std::vector<Sender> senders;
  const auto drop = [&senders](size_t i) {
    ::close(senders[i].fd);
    senders.erase(senders.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (true) {
    std::vector<pollfd> p = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (const Sender& s : senders) p.push_back({s.fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), senders.empty() ? -1 : 200) < 0 && errno != EINTR) break;
    if (p[1].revents != 0) break;
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = senders.size(); i-- > 0;) {
      Sender& s = senders[i];
      if (p[i + 2].revents == 0) {
        if (now > s.deadline) drop(i);
        continue;
      }
      char buffer[2048];
      const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        drop(i);
        continue;
      }
      s.line.append(buffer, static_cast<size_t>(n));
      const auto end = s.line.find('\n');
      if (end == std::string::npos) {
        if (s.line.size() > kMaxForwardedLinkBytes) drop(i);
        continue;
      }
      s.line.resize(end);
      if (!s.line.empty()) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          links_.push_back(s.line);
        }
        arrived_.notify_all();
        (void)!::send(s.fd, "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      drop(i);
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ucred peer{};
    socklen_t size = sizeof peer;
    // Only the user's own processes may hand the player a link.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
      ::close(client);
      continue;
    }
    if (senders.size() >= kMaxSenders) drop(0);
    senders.push_back({client, {}, now + std::chrono::seconds(5)});
  }
  for (const Sender& s : senders) ::close(s.fd);
}

std::vector<std::string> LinkListener::take_links() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> links(links_.begin(), links_.end());
  links_.clear();
  return links;
}

bool LinkListener::wait_for_link(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, limit, [this] { return !links_.empty(); });
}

}  // namespace nalvo::client
