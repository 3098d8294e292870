#pragma once
// What a test learns from the campaign child: the lines one run of it printed, and the files of
// the working tree it is run on, read and written whole.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace campaign {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void spill(const fs::path &path, const std::string &bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What one child run printed.
struct CallRun {
  std::vector<std::string> lines;
  bool killed = false;       // the kill met the call before it returned
  bool returned = false;     // "done" was printed: the call returned to its caller
  std::uint32_t status = 1;  // the call's status word, when it returned
  Clock::duration took{};    // from "begin" to "done"
  std::vector<std::string> of(const std::string &word) const {
    std::vector<std::string> out;
    for (const std::string &line : lines) {
      if (line.rfind(word + " ", 0) == 0) out.push_back(line.substr(word.size() + 1));
    }
    return out;
  }
  std::string errors() const {
    std::string out;
    for (const std::string &e : of("error")) out += (out.empty() ? "" : "; ") + e;
    return out;
  }
};

}  // namespace campaign
