/*
 * Checks SHA-256 digests and the hex conversions around them. Digests are compared with fixed
 * published values and then with the system's sha256sum, which hashes the same bytes from
 * temporary files. The hex tests run bytes to text and back, then feed the parser wrong lengths
 * and bad digits. The sha256sum test needs a POSIX shell with that tool on its path and a writable
 * temporary folder.
 */
#include "nalvo/content/content_key.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

using nalvo::bytes_to_hex;
using nalvo::Bytes;
using nalvo::hex_to_bytes;
using nalvo::sha256_content_key;
using nalvo::sha256_hex;

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Published FIPS 180-4 example vectors.
TEST(ContentKey, MatchesPublishedVectors) {
  const struct {
    std::string message;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
       "mnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Prints the length rather than the message, which keeps a million letters out of a failure
    // report.
    EXPECT_EQ(sha256_hex(text_bytes(c.message)), c.digest) << c.message.size() << " bytes";
  }
  EXPECT_EQ(sha256_content_key(Bytes{}), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Every length around the one- and two-block padding boundaries, checked against the
// system's sha256sum on the same bytes.
TEST(ContentKey, AgreesWithSha256sumAcrossPaddingBoundaries) {
  // The process id keeps test runs going on at the same time out of each other's files.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("content-key-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::mt19937 random(7);
  std::map<std::string, std::string> ours;
  // Changing into the folder first makes sha256sum print bare names such as m55, which are the
  // keys of the map.
  std::string command = "cd '" + dir.string() + "' && sha256sum";
  // Padding takes at least nine bytes of a 64-byte block, so 55 bytes still fit in one block and
  // 56 need two; 119 and 120 are the next such pair.
  for (std::size_t length = 0; length <= 200; ++length) {
    Bytes bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const std::string name = "m" + std::to_string(length);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // sha256sum opens it.
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ours[name] = sha256_hex(bytes);
    command += " " + name;
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The pipe has been read to its end by now. The exit status is nonzero if sha256sum could not
  // read one of the files.
  ASSERT_EQ(::pclose(pipe), 0) << "sha256sum failed";
  std::filesystem::remove_all(dir);

  std::istringstream lines(output);
  std::string digest, name;
  std::size_t checked = 0;
  while (lines >> digest >> name) {
    EXPECT_EQ(ours.at(name), digest) << name;
    ++checked;
  }
  // Without this count, empty or shortened output would pass, because the loop checks just the
  // lines it gets.
  EXPECT_EQ(checked, ours.size());
}

TEST(ContentKey, HexRoundTripsEveryByteValue) {
  Bytes all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string hex = bytes_to_hex(all.data(), all.size());
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  // Two digits per byte, so offset 504 is byte 252 and the last four bytes are fc to ff.
  EXPECT_EQ(hex.substr(504), "fcfdfeff");
  Bytes back(256);
  ASSERT_TRUE(hex_to_bytes(hex, back.data(), back.size()));
  EXPECT_EQ(back, all);
  const std::uint8_t pair[] = {0x00, 0xff};
  EXPECT_EQ(bytes_to_hex(pair, 2), "00ff");
}

// The count is in bytes and the text must have exactly twice as many digits: for 2 bytes, both
// three and six digits are refused. Digits of either case are accepted, and zero bytes from an
// empty text succeed.
TEST(ContentKey, HexToBytesChecksLengthAndDigits) {
  const struct {
    const char* text;
    std::size_t count;
    bool ok;
    std::uint8_t first;
  } cases[] = {
      {"00ff", 2, true, 0x00},   {"ABcd", 2, true, 0xab}, {"0ff", 2, false, 0},  {"00ff00", 2, false, 0},
      {"0g", 1, false, 0},       {"g0", 1, false, 0},     {"", 0, true, 0},      {" 1", 1, false, 0},
  };
  for (const auto& c : cases) {
    std::uint8_t out[4] = {0x55, 0x55, 0x55, 0x55};
    EXPECT_EQ(hex_to_bytes(c.text, out, c.count), c.ok) << c.text;
    // The first byte is compared just for successful, non-empty cases, since a failed call may
    // have written part of its output.
    if (c.ok && c.count > 0) {
      EXPECT_EQ(out[0], c.first) << c.text;
    }
  }
  // Bytes before the bad pair stay written.
  std::uint8_t out[2] = {0, 0};
  EXPECT_FALSE(hex_to_bytes("7fzz", out, 2));
  EXPECT_EQ(out[0], 0x7f);
}

}  // namespace
