/*
 * Runs one UDP socket and the QUIC connections on it from a single loop. Each pass of run() sleeps
 * until a connection timer, a datagram or a wake(), routes what arrived, fires timers, lets
 * connections write, then updates the connection-id table and drops closed connections. Other
 * threads reach in through mutex-guarded lists, atomics and an eventfd, while by_cid_ belongs to
 * the loop and needs no lock. A client loop ends when its connections are gone; a server loop also
 * waits to be told to stop.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "quic/engine/conn_core.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace drav_transport::quic::engine::detail {

namespace {

constexpr std::size_t kRecvBatch = 32;
constexpr std::size_t kRecvSlot = 65536;
// Short-header packets do not carry the length of their connection id, so the decoder has to be
// told it.
constexpr std::size_t kShortCidLen = 18;
constexpr std::size_t kMaxGsoSegments = 44;

// Shared by all drivers in the process: one refusal by the kernel turns batched sending off for
// all of them.
std::atomic<bool> g_gso_usable{true};

// Waits until the socket can take a datagram again (at most 50 ms at a time).
void wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  ::poll(&p, 1, 50);
}

// The size of each datagram in a buffer the kernel coalesced (the last may be shorter), or
// the whole length when it holds one datagram.
std::size_t coalesced_size(const msghdr& msg, std::size_t len) {
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(const_cast<msghdr*>(&msg), cm)) {
    if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO) continue;
    int size = 0;
    std::memcpy(&size, CMSG_DATA(cm), sizeof size);
    // For 3100 received bytes and a reported size of 1200, the caller cuts out datagrams of 1200,
    // 1200 and 700 bytes.
    if (size > 0) return static_cast<std::size_t>(size);
  }
  // At least 1, since the caller advances by this amount.
  return std::max<std::size_t>(len, 1);
}

}  // namespace

Driver::Driver(int fd, bool server, std::size_t max_udp_payload)
    : fd_(fd), server_(server), max_udp_payload_(max_udp_payload) {
  event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // 32 slots of 65536 bytes, 2 MiB in all. A slot has room for the largest buffer that UDP can
  // deliver, so coalesced datagrams are not cut off.
  recv_buf_.resize(kRecvBatch * kRecvSlot);
  // Runs of datagrams of one flow may arrive as one buffer, split again below: one read and
  // one pass through the socket layers for many datagrams. Best effort: without it each
  // datagram arrives on its own.
  int one = 1;
  ::setsockopt(fd_, SOL_UDP, UDP_GRO, &one, sizeof one);
}

Driver::~Driver() {
  close_socket();
  if (event_fd_ >= 0) ::close(event_fd_);
}

// The driver must already be owned by a shared_ptr, since the thread is given a share of it.
bool Driver::start() {
  if (start_driver_thread(shared_from_this(), server_)) return true;
  // Never served: let go of the connections (they hold the driver) and of the port.
  {
    std::lock_guard lock(conns_mu_);
    conns_.clear();
  }
  close_socket();
  return false;
}

void Driver::wake() noexcept {
  // Many wakes before the loop gets up cost one write: the first sets the flag and the others
  // return here.
  if (wake_pending_.exchange(true, std::memory_order_acq_rel)) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(event_fd_, &one, sizeof one);
}

void Driver::add_connection(std::shared_ptr<ConnCore> conn) {
  {
    std::lock_guard lock(conns_mu_);
    conns_.push_back(std::move(conn));
  }
  wake();
}

// Turns new connections away but leaves the open ones alone; a server's run() returns once the
// last of those has closed.
void Driver::stop() {
  stopping_.store(true);
  wake();
}

std::uint16_t Driver::local_port() const {
  std::shared_lock lock(fd_mu_);
  // The socket is gone, so report the port that close_socket() remembered.
  if (fd_ < 0) return port_;
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

void Driver::close_socket() {
  // Read before the exclusive lock is taken, because local_port() locks the same mutex and would
  // deadlock under it.
  std::uint16_t port = local_port();
  // Waits for each send() in progress, which holds the lock shared, so the descriptor cannot be
  // closed and its number reused in the middle of a sendmsg.
  std::unique_lock lock(fd_mu_);
  if (fd_ < 0) return;
  port_ = port;
  ::close(fd_);
  fd_ = -1;
}

void Driver::wait_stopped() {
  std::unique_lock lock(stopped_mu_);
  stopped_cv_.wait(lock, [this] { return stopped_; });
}

void Driver::send(const sockaddr_storage& to, socklen_t to_len, const std::uint8_t* data, const std::size_t* sizes,
                  std::size_t count) {
  // While frozen, datagrams are discarded rather than queued, as if the network had lost them.
  if (frozen.load(std::memory_order_relaxed)) return;
  std::shared_lock fd_lock(fd_mu_);
  if (fd_ < 0) return;
  std::size_t i = 0;
  std::size_t offset = 0;
  while (i < count) {
    // A run of equal-sized datagrams (the last may be shorter) goes out in one call.
    std::size_t seg = sizes[i];
    std::size_t j = i + 1;
    std::size_t total = seg;
    if (g_gso_usable.load(std::memory_order_relaxed)) {
      // Sizes 1200, 1200, 700, 1200 make a run of three with a total of 3100: the shorter one ends
      // it and the fourth starts a new run. A larger datagram cannot join, because the kernel cuts
      // the buffer every seg bytes.
      while (j < count && j - i < kMaxGsoSegments && sizes[j] <= seg && total + sizes[j] <= 65000) {
        total += sizes[j];
        bool last = sizes[j] < seg;
        ++j;
        if (last) break;
      }
    }
    iovec iov{const_cast<std::uint8_t*>(data + offset), total};
    msghdr msg{};
    // A client's socket is connected, so only a server has to name the destination.
    if (server_) {
      msg.msg_name = const_cast<sockaddr_storage*>(&to);
      msg.msg_namelen = to_len;
    }
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    if (j - i > 1) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t s16 = static_cast<std::uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &s16, sizeof s16);
    }
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &msg, 0);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        wait_writable(fd_);
        continue;
      }
      if (j - i > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
        // No segmentation offload here: send the datagrams one by one from now on.
        g_gso_usable.store(false);
        // Shrinks the run to its first datagram and retries that. offset and i then advance past
        // this one alone, and with the flag off the outer loop sends the others singly.
        j = i + 1;
        total = seg;
        iov.iov_len = total;
        msg.msg_control = nullptr;
        msg.msg_controllen = 0;
        continue;
      }
      // Unreachable peers and the like: the datagrams are lost; the connection's timers and
      // the receive side report what that means.
      break;
    }
    offset += total;
    i = j;
  }
}

void Driver::read_datagrams(std::uint64_t ts) {
  // At most 8 rounds of 32 buffers, 256 in all, so that a steady stream of input cannot keep
  // timers and writes from their turn.
  for (int round = 0; round < 8; ++round) {
    mmsghdr msgs[kRecvBatch];
    iovec iovs[kRecvBatch];
    sockaddr_storage addrs[kRecvBatch];
    alignas(cmsghdr) char controls[kRecvBatch][CMSG_SPACE(sizeof(int))];
    for (std::size_t i = 0; i < kRecvBatch; ++i) {
      iovs[i] = {recv_buf_.data() + i * kRecvSlot, kRecvSlot};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      msgs[i].msg_hdr.msg_control = controls[i];
      msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
    int n = ::recvmmsg(fd_, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // On a connected UDP socket, an ICMP answer that the port is unreachable surfaces as this
      // error. Other errors, an empty queue among them, just end the reading.
      if (errno == ECONNREFUSED && !server_) {
        std::vector<std::shared_ptr<ConnCore>> conns;
        {
          std::lock_guard lock(conns_mu_);
          conns = conns_;
        }
        for (auto& c : conns) c->mark_lost("connection refused: nothing listens at the peer's address");
      }
      return;
    }
    // The data is read and thrown away: left in the socket, it would make ppoll return at once on
    // each pass.
    if (frozen.load(std::memory_order_relaxed)) {
      if (static_cast<std::size_t>(n) < kRecvBatch) return;
      continue;
    }
    // A task that waits on data is woken once for the whole batch.
    Wakes wakes;
    for (int i = 0; i < n; ++i) {
      const std::uint8_t* data = recv_buf_.data() + i * kRecvSlot;
      const std::size_t len = msgs[i].msg_len;
      const std::size_t step = coalesced_size(msgs[i].msg_hdr, len);
      for (std::size_t at = 0; at < len; at += step)
        dispatch(addrs[i], msgs[i].msg_hdr.msg_namelen, data + at, std::min(step, len - at), ts, wakes);
    }
    if (static_cast<std::size_t>(n) < kRecvBatch) return;
  }
}

void Driver::dispatch(const sockaddr_storage& from, socklen_t from_len, const std::uint8_t* data, std::size_t len,
                      std::uint64_t ts, Wakes& wakes) {
  // A client driver passes everything to its one connection, with no lookup by id.
  if (!server_) {
    std::shared_ptr<ConnCore> conn;
    {
      std::lock_guard lock(conns_mu_);
      if (!conns_.empty()) conn = conns_.front();
    }
    if (conn) conn->on_datagram(data, len, ts, wakes);
    return;
  }
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kShortCidLen) != 0) return;
  std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  auto it = by_cid_.find(key);
  if (it != by_cid_.end()) {
    it->second->on_datagram(data, len, ts, wakes);
    return;
  }
  // Datagrams of known connections were handled above, so a stopping server still serves those and
  // ignores only packets from new ones.
  if (stopping_.load()) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  {
    std::shared_lock fd_lock(fd_mu_);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &local_len);
  }
  auto conn = std::make_shared<ConnCore>(shared_from_this(), true, server_settings);
  // A true result means failure. The connection is in neither table yet, so there is nothing to
  // undo.
  if (conn->init_server(hd, local, local_len, from, from_len, *server_tls)) return;
  // Entered before the next datagram is looked at, so that a later one with the same id, even in
  // this batch, finds this connection and does not create a second.
  for (auto& cid : conn->take_new_cids()) by_cid_[cid] = conn;
  {
    std::lock_guard lock(conns_mu_);
    conns_.push_back(conn);
  }
  conn->on_datagram(data, len, ts, wakes);
}

void Driver::hand_out(std::shared_ptr<ConnCore> conn, Wakes& wakes) {
  std::lock_guard lock(accept_mu_);
  if (accept_closed_) return;
  accepted_.push_back(std::move(conn));
  wakes.take(acceptor_);
}

namespace {
struct ParkAcceptor {
  std::mutex& mu;
  rt::detail::TaskCore*& slot;
  const std::deque<std::shared_ptr<ConnCore>>& queue;
  const bool& closed;
  rt::detail::TaskCore* waiting = nullptr;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> at) {
    rt::detail::TaskCore* me = rt::detail::suspending_task(at);
    std::lock_guard lock(mu);
    // Checked again under the lock: a connection queued, or a close made, after accept() released
    // it would have found no task in the slot, and this one would sleep on.
    if (!queue.empty() || closed) return false;
    slot = me;
    waiting = me;
    return true;
  }
  void await_resume() noexcept { waiting = nullptr; }
  ~ParkAcceptor() {
    // Still set only if the coroutine is destroyed while parked. The slot must then stop pointing
    // at its task, unless another task has taken the slot since.
    if (!waiting) return;
    std::lock_guard lock(mu);
    if (slot == waiting) slot = nullptr;
  }
};
}  // namespace

rt::Task<std::optional<std::shared_ptr<ConnCore>>> Driver::accept() {
  // Being woken proves nothing by itself, so the queue and the closed flag are looked at again
  // each time round.
  for (;;) {
    {
      std::lock_guard lock(accept_mu_);
      if (!accepted_.empty()) {
        auto c = std::move(accepted_.front());
        accepted_.pop_front();
        co_return c;
      }
      if (accept_closed_) co_return std::nullopt;
    }
    co_await ParkAcceptor{accept_mu_, acceptor_, accepted_, accept_closed_};
  }
}

void Driver::close_all(const std::string& reason) {
  std::vector<std::shared_ptr<ConnCore>> conns;
  {
    std::lock_guard lock(conns_mu_);
    // A copy, so that close_local() runs without conns_mu_ held.
    conns = conns_;
  }
  stopping_.store(true);
  for (auto& c : conns) c->close_local(0, reason);
  {
    // Declared before the lock, so it is destroyed after the mutex has been released.
    Wakes wakes;
    std::lock_guard lock(accept_mu_);
    accept_closed_ = true;
    accepted_.clear();
    wakes.take(acceptor_);
  }
  wake();
}

void Driver::run() {
  for (;;) {
    std::vector<std::shared_ptr<ConnCore>> conns;
    {
      std::lock_guard lock(conns_mu_);
      conns = conns_;
    }
    // Nothing is left to serve. A server without connections stays, since new ones may still
    // arrive, until it is stopping.
    if (conns.empty() && (!server_ || stopping_.load())) break;
    std::uint64_t next = UINT64_MAX;
    for (auto& c : conns) next = std::min(next, c->expiry());
    std::uint64_t now = now_ns();
    timespec timeout{};
    timespec* tp = nullptr;
    if (next != UINT64_MAX && !frozen.load(std::memory_order_relaxed)) {
      // A timer already due gives 0, so ppoll only looks and returns. One due in 1,500,000,000 ns
      // becomes 1 s and 500,000,000 ns.
      std::uint64_t d = next > now ? next - now : 0;
      timeout.tv_sec = static_cast<time_t>(d / 1000000000ull);
      timeout.tv_nsec = static_cast<long>(d % 1000000000ull);
      tp = &timeout;
    } else if (frozen.load(std::memory_order_relaxed)) {
      // Timers do not run while frozen, so an overdue one must not set the timeout, or the loop
      // would spin; it looks round every 50 ms instead.
      timeout.tv_nsec = 50'000'000;
      tp = &timeout;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {event_fd_, POLLIN, 0}};
    int r = ::ppoll(fds, 2, tp, nullptr);
    if (r < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] ssize_t n = ::read(event_fd_, &v, sizeof v);
    }
    // Cleared after the eventfd is emptied and before the work below. A wake from here on writes
    // again and ends the next ppoll; one that came just before is covered by this pass.
    wake_pending_.store(false, std::memory_order_release);
    now = now_ns();
    // A pending socket error shows as POLLERR and is collected by the read, which is how a client
    // learns of a refused connection.
    if (fds[0].revents & (POLLIN | POLLERR)) read_datagrams(now);
    {
      // Taken afresh because reading may have added connections, which should get to write in this
      // same pass.
      std::lock_guard lock(conns_mu_);
      conns = conns_;
    }
    if (!frozen.load(std::memory_order_relaxed)) {
      for (auto& c : conns) {
        c->on_timer(now);
        c->write_packets(now);
      }
    }
    if (server_) {
      for (auto& c : conns) {
        for (auto& cid : c->take_new_cids()) by_cid_[cid] = c;
        for (auto& cid : c->take_retired_cids()) {
          auto it = by_cid_.find(cid);
          // Removed only if the id still leads to this connection, so that another connection's
          // entry survives.
          if (it != by_cid_.end() && it->second == c) by_cid_.erase(it);
        }
      }
    }
    bool any_closed = false;
    for (auto& c : conns) any_closed |= c->closed();
    if (any_closed) {
      {
        std::lock_guard lock(conns_mu_);
        std::erase_if(conns_, [](const std::shared_ptr<ConnCore>& c) { return c->closed(); });
      }
      // by_cid_ holds shares too, so a closed connection is not released until both tables have
      // let go of it.
      if (server_) std::erase_if(by_cid_, [](const auto& kv) { return kv.second->closed(); });
    }
  }
  // Break the cycle between the driver and its connections, and free the port.
  {
    std::lock_guard lock(conns_mu_);
    conns_.clear();
    by_cid_.clear();
  }
  // Done before stopped_ is set, so that whoever returns from wait_stopped() finds the port free.
  close_socket();
  std::lock_guard lock(stopped_mu_);
  stopped_ = true;
  stopped_cv_.notify_all();
}

}  // namespace drav_transport::quic::engine::detail
