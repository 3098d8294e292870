/*
 * Turns an endpoint that does not answer into one sentence saying why. unreachable_reason
 * normalises the endpoint, looks its host up on a detached thread and then tries the found
 * addresses in turn until one connects or the time is up. A single deadline, computed once from
 * the budget, covers both stages. The lookup thread and the caller share a Lookup, so a slow name
 * server cannot hold the caller past that deadline.
 */
#include "endpoint_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "nalvo/transport/grpc_client.h"

namespace nalvo::transport {
namespace {

using Clock = std::chrono::steady_clock;

// Shared by the lookup thread and its caller: the last of the two to let go frees the address
// list, even when the caller gave up long before.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int status = 0;
  addrinfo* addresses = nullptr;
  ~Lookup() {
    if (addresses != nullptr) freeaddrinfo(addresses);
  }
};

// Splits a normalised "host:port" target ("[::1]:50051" for IPv6 literals).
void split_target(const std::string& target, std::string& host, std::string& port) {
  // The last colon is used because an IPv6 literal has colons of its own; its brackets come off
  // below, since getaddrinfo does not take them.
  const std::size_t colon = target.rfind(':');
  host = target.substr(0, colon);
  port = colon == std::string::npos ? "" : target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

// getaddrinfo cannot be given a deadline, so it runs on a thread of its own that owns its
// share of the result; the caller stops waiting at the deadline.
std::shared_ptr<Lookup> look_up(const std::string& host, const std::string& port, Clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->status = status;
    lookup->addresses = found;
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(lookup->mutex);
  // The predicate covers a lookup that ends before the wait begins as well as spurious wakeups.
  lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; });
  return lookup;
}

// 0 when a connection was opened, else the errno that ended the attempt (ETIMEDOUT at the
// deadline).
int try_connect(const addrinfo& address, Clock::time_point deadline) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return errno;
  int error = 0;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      // With no time left poll is skipped, because a negative timeout would make it wait without
      // end.
      const int ready = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (ready <= 0) {
        error = ETIMEDOUT;
      } else {
        socklen_t size = sizeof error;
        // A writable socket only says that the attempt has ended; SO_ERROR tells how, with 0 for
        // success.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      }
    }
  }
  ::close(fd);
  return error;
}

}  // namespace

std::string unreachable_reason(const std::string& endpoint, std::chrono::milliseconds budget) {
  const std::string target = normalize_endpoint(endpoint).target;
  std::string host, port;
  split_target(target, host, port);
  const Clock::time_point deadline = Clock::now() + budget;
  const std::shared_ptr<Lookup> lookup = look_up(host, port, deadline);
  std::lock_guard<std::mutex> lock(lookup->mutex);
  if (!lookup->finished) return "The name " + host + " could not be looked up in time.";
  if (lookup->status == EAI_NONAME || lookup->status == EAI_NODATA) return "The host " + host + " was not found.";
  if (lookup->status != 0) {
    return "The host " + host + " could not be looked up: " + gai_strerror(lookup->status) + ".";
  }
  int last = ETIMEDOUT;
  for (const addrinfo* a = lookup->addresses; a != nullptr; a = a->ai_next) {
    last = try_connect(*a, deadline);
    if (last == 0) return "";
    // The addresses share the deadline, so later ones are skipped once it has passed.
    if (Clock::now() >= deadline) break;
  }
  if (last == ECONNREFUSED) return target + " refused the connection: nothing listens there.";
  if (last == ETIMEDOUT) return target + " did not answer.";
  return target + " could not be reached: " + std::strerror(last) + ".";
}

}  // namespace nalvo::transport
