#pragma once

// A golden file of named results, for tests that hold an encoder to the exact bytes it wrote
// before: one line a case, "<name> <result>", where a result is the bytes in hex, a refusal
// with its message, or the FNV-1a digest of a long sweep of results. With
// NALVO_RECORD_GOLDEN=1 in the environment the test rewrites the file instead of comparing;
// only do that when a change of the stored form is meant.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "nalvo/binary_stream.h"

namespace nalvo::test {

inline std::string to_hex(ByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
}

// Runs `produce`, which returns Bytes; a std::runtime_error becomes "refused: <message>".
template <typename F>
std::string result_of(F&& produce) {
  try {
    const Bytes bytes = produce();
    return "bytes:" + to_hex(bytes);
  } catch (const std::runtime_error& e) {
    return std::string("refused: ") + e.what();
  }
}

// Folds many results into one line, so that a sweep over every cut of a payload stays short.
class ResultDigest {
 public:
  void add(const std::string& result) {
    for (const char c : result) mix(static_cast<std::uint8_t>(c));
    mix(0);
    ++count_;
  }
  std::string text() const {
    std::ostringstream out;
    out << "digest:" << std::hex << hash_ << std::dec << " of " << count_;
    return out.str();
  }

 private:
  void mix(std::uint8_t byte) {
    hash_ ^= byte;
    hash_ *= 0x100000001b3ull;
  }
  std::uint64_t hash_ = 0xcbf29ce484222325ull;
  std::size_t count_ = 0;
};

class GoldenFile {
 public:
  explicit GoldenFile(std::string path) : path_(std::move(path)) {}

  void add(const std::string& name, const std::string& result) {
    if (name.find_first_of(" \n") != std::string::npos) throw std::logic_error("golden case name has a space: " + name);
    if (!results_.emplace(name, result).second) throw std::logic_error("golden case named twice: " + name);
    order_.push_back(name);
  }

  // Compares every case with the file, or rewrites the file when recording.
  void check() const {
    const char* record = std::getenv("NALVO_RECORD_GOLDEN");
    if (record != nullptr && std::string(record) == "1") {
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      for (const std::string& name : order_) out << name << ' ' << results_.at(name) << '\n';
      out.close();
      ASSERT_TRUE(out) << "could not write " << path_;
      return;
    }
    std::ifstream in(path_, std::ios::binary);
    ASSERT_TRUE(in) << "no golden file at " << path_;
    std::map<std::string, std::string> stored;
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t space = line.find(' ');
      ASSERT_NE(space, std::string::npos) << "golden line without a result: " << line;
      stored.emplace(line.substr(0, space), line.substr(space + 1));
    }
    EXPECT_EQ(stored.size(), results_.size()) << "the cases differ from those of the golden file";
    for (const std::string& name : order_) {
      const auto it = stored.find(name);
      if (it == stored.end()) {
        ADD_FAILURE() << "case missing from the golden file: " << name;
        continue;
      }
      EXPECT_EQ(results_.at(name), it->second) << "case " << name;
    }
  }

 private:
  std::string path_;
  std::map<std::string, std::string> results_;
  std::vector<std::string> order_;
};

}  // namespace nalvo::test
