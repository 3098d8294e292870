// A process that talks to a QUIC storage peer and ends, the way a program ends: the test that
// starts it checks that it exits cleanly, and that no thread driving a QUIC socket is left
// running once the exit handlers are through (from then on the TLS library is being cleaned
// up under it).
//   quic_exit_child open URL CA     a put, then return from main with the connection open
//   quic_exit_child busy URL CA     return from main while puts are still going on
//   quic_exit_child ended URL CA    a put, then end the connections' threads before returning
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "drav_base/runtime/runtime.h"
#include "drav_transport/quic/engine/driver_threads.h"
#include "drav_transport/quic/storage_service/client.h"

extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libngtcp2.so\nleak:libgnutls.so\n";
}

namespace {

namespace rt = drav_base::runtime;
namespace q = drav_transport::quic;
using Client = q::storage_service::StorageClient;


// Registered before the library's first use, so it runs after every exit handler the library
// registers.
void no_driver_thread_left() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("drav-quic-", 0) == 0) {
      std::fprintf(stderr, "quic exit child: thread %s still runs at exit\n", name.c_str());
      std::fflush(stderr);
      ::_exit(4);
    }
  }
  ::closedir(dir);
}

drav_base::Bytes payload(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31);
  return drav_base::Bytes(std::move(v));
}

rt::Task<bool> put_one(std::shared_ptr<Client> c, std::uint32_t session, std::uint8_t seed) {
  drav_base::Bytes bytes = payload(20000, seed);
  drav_base::Address address(drav_base::Hash::hash_buffer(bytes.span()), drav_base::Context());
  drav_base::Fragment fragment{0, static_cast<std::uint32_t>(bytes.size()), bytes.size()};
  auto putting = c->put(session, address, fragment, bytes);
  auto done = co_await std::move(putting);
  co_return static_cast<bool>(done);
}

// Puts until the connection fails under it (the process ending closes it).
rt::Task<void> keep_putting(std::shared_ptr<Client> c, std::uint32_t session) {
  for (std::uint8_t seed = 1;; ++seed) {
    auto putting = put_one(c, session, seed);
    if (!co_await std::move(putting)) co_return;
  }
}

}  // namespace

// Never freed, and reachable to the end (outside the unnamed namespace, so that the store to
// it is kept): the process ends with the client open.
std::shared_ptr<Client>* g_kept_open = nullptr;

int main(int argc, char** argv) {
  std::atexit(no_driver_thread_left);
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  q::storage_service::StorageClientOptions options;
  options.ca_file = argv[3];
  auto opened = rt::block_on(Client::open(argv[2], drav_base::Context(), "", "", {}, options));
  if (!opened) {
    std::fprintf(stderr, "quic exit child: open: %s\n", opened.error().message().c_str());
    return 3;
  }
  std::shared_ptr<Client> client = opened.value();
  std::array<std::uint8_t, 16> partition{};
  partition.fill(7);
  auto session = rt::block_on(client->session_start(drav_base::Context(partition), "exit"));
  if (!session || !rt::block_on(put_one(client, session.value(), 0))) {
    std::fprintf(stderr, "quic exit child: the first put failed\n");
    return 3;
  }
  if (mode == "busy") {
    (void)rt::spawn(keep_putting(client, session.value()));
  } else if (mode == "ended") {
    q::engine::end_client_driver_threads(std::chrono::seconds(10));
    if (q::engine::running_driver_threads() != 0) return 5;
  }
  // The client stays open: a program that ends while its library still holds connections.
  g_kept_open = new std::shared_ptr<Client>(std::move(client));
  return 0;
}
