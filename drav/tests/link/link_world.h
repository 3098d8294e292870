#pragma once
// What the link tests share: one signed-in test remote for the whole program, and whole-file
// reads and writes in the working copies.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "../lock/remote_fixture.h"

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
