#pragma once
// What the tests of working copies on the test remote share: one signed-in remote for the whole
// program, a working copy's place and identity, and whole-file reads and writes in it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "remote_fixture.h"

namespace link_world {

struct World {
  remote_fixture::Remote remote;
  World() {
    if (std::getenv("LINK_TEST_LOG")) {
      DravLogConfigureArgs log{};
      drav_log_configure(&log);
    }
    remote.sign_in("u-alice", "alice");
  }
};

// Made on first use and kept for every test of the program.
inline World& world() {
  return drav_test::kept_for_program<World>();
}

// Lower-case hexadecimal of `n` bytes (ids and revisions in the events).
inline std::string hex(const std::uint8_t* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// One working copy of a repository of its own on the remote, signed in as the world's user.
// The tests add their calls to it, each with the events record of its own file.
struct WorkingCopy {
  std::filesystem::path root;
  std::string path, url;
  std::string identity = "u-alice";

  WorkingCopy(std::filesystem::path where, std::string repository_url)
      : root(std::move(where)), path(root.string()), url(std::move(repository_url)) {}

  drav_globals_t globals() const {
    drav_globals_t g{};
    g.repository_path = remote_fixture::str(path);
    g.identity = remote_fixture::str(identity);
    return g;
  }
  // Makes the folder and creates the repository in it, on the remote at `url`.
  template <class Events>
  std::uint32_t create(Events& e) {
    std::filesystem::create_directories(root);
    drav_globals_t g = globals();
    DravRepositoryCreateArgs args{};
    args.repository_url = remote_fixture::str(url);
    return drav_repository_create(&g, &args, e.data(), &Events::callback);
  }
};

inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

}  // namespace link_world
