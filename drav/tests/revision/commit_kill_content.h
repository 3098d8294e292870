#pragma once
// The working tree of commit `n` of the kill test, shared by the program that commits and is
// killed and by the reader that checks what a revision holds: file k (1..n) appears with commit
// k and never changes afterwards; "common.bin" is rewritten by every commit with a size that
// varies from empty to past one fragment.
#include <cstdint>
#include <map>
#include <string>

namespace commit_kill {

inline std::string file_path(int k) { return "g" + std::to_string(k / 16) + "/f" + std::to_string(k) + ".txt"; }

inline std::string bytes_of(std::uint64_t seed, std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x);
  }
  return out;
}

inline std::map<std::string, std::string> tree_of_commit(int n) {
  std::map<std::string, std::string> files;
  for (int k = 1; k <= n; ++k) files[file_path(k)] = "file " + std::to_string(k) + "\n" + bytes_of(k, (k * 37) % 200);
  files["common.bin"] = bytes_of(100000 + n, (static_cast<std::size_t>(n) * 7919) % 400'000);
  return files;
}

}  // namespace commit_kill
