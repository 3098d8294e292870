/*
 * Checks digests and the text and byte forms of hashes, contexts and addresses against results
 * known from elsewhere. Digests are compared with the output of an external b3sum process, with a
 * fixed digest for empty input, and between the parallel and single-threaded paths. The conversion
 * tests feed input of exact, short and excessive length and pin the error text or the zero value
 * that results. Temporary input files live in a folder owned by the test that needs them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drav_base/types/hash.h"
#include "drav_test/temp_dir.h"

// C linkage makes the name match the unmangled symbol of the C library.
extern "C" size_t blake3_simd_degree(void);

using drav_base::Address;
using drav_base::Context;
using drav_base::Hash;
using drav_base::HexError;

namespace {

// The official BLAKE3 test input: byte i is i mod 251.
std::vector<std::uint8_t> test_input(std::size_t len) {
  std::vector<std::uint8_t> data(len);
  for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  return data;
}

using drav_test::TempDir;

std::string b3sum_of(const std::vector<std::uint8_t>& data, const std::filesystem::path& dir) {
  // The size is part of the name, so inputs of different lengths never share a file.
  const auto file = dir / ("input-" + std::to_string(data.size()));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before b3sum opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  // The command goes through a shell; the quotes keep a path with spaces in one word, and
  // --no-names leaves only the digest on the line.
  const std::string cmd = std::string(B3SUM_PATH) + " --no-names '" + file.string() + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return {};
  char buf[128] = {0};
  // 64 digits and a newline fit into the buffer, so one read is enough. No output gives an empty
  // string, which the caller's length check reports.
  std::string out = fgets(buf, sizeof buf, pipe) ? buf : "";
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace

TEST(HashDigest, MatchesB3sumOnOfficialInputs) {
  ASSERT_TRUE(std::filesystem::exists(B3SUM_PATH)) << "b3sum is needed as the reference";
  TempDir dir;
  // Lengths sit on and beside the 64-byte block and 1024-byte chunk limits of BLAKE3; 31744 is 31
  // whole chunks and 102400 is 100.
  for (std::size_t len : {0, 1, 63, 64, 65, 127, 128, 129, 1023, 1024, 1025, 2048, 2049, 3072, 4096, 8192, 31744, 102400, 5 << 20}) {
    const auto data = test_input(len);
    const std::string expected = b3sum_of(data, dir.path());
    ASSERT_EQ(expected.size(), 64u) << "b3sum failed for length " << len;
    EXPECT_EQ(Hash::hash_buffer(data).to_string(), expected) << "length " << len;
    EXPECT_EQ(Hash::hash_buffer_parallel(data).to_string(), expected) << "length " << len;
  }
}

TEST(HashDigest, EmptyInputIsTheOfficialVector) {
  EXPECT_EQ(Hash::hash_buffer({}).to_string(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Lengths around the points where the parallel path splits its work and where a
// partial chunk ends a subtree.
TEST(HashDigest, ParallelAgreesWithSingleThreadedAtSplitBoundaries) {
  // As long as the longest case, so each span below is a prefix of this buffer.
  const auto data = test_input((8 << 20) + 3000);
  // 517 and 3000 are not multiples of 1024: 3000 leaves two whole chunks and a partial one of 952
  // bytes.
  for (std::size_t len : {(1u << 20) + 1, (2u << 20) - 1, 2u << 20, (2u << 20) + 1, (3u << 20) + 517,
                          4u << 20, (4u << 20) + 1024, (8u << 20) + 3000}) {
    std::span<const std::uint8_t> part(data.data(), len);
    EXPECT_EQ(Hash::hash_buffer_parallel(part), Hash::hash_buffer(part)) << "length " << len;
  }
}

TEST(HashDigest, UsesTheWidestSimdPathOfThisCpu) {
  __builtin_cpu_init();
  // The degree counts 32-bit lanes: 512 bits give 16, 256 give 8, 128 give 4. The widest set is
  // tested first, since a CPU with AVX-512 also reports the narrower ones.
  std::size_t expected = 1;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"))
    expected = 16;
  else if (__builtin_cpu_supports("avx2"))
    expected = 8;
  else if (__builtin_cpu_supports("sse4.1") || __builtin_cpu_supports("sse2"))
    expected = 4;
  EXPECT_EQ(blake3_simd_degree(), expected);
}

TEST(HashText, UpperCaseParsesAndPrintsLowerCase) {
  const std::string upper = "AF1349B9F5F9A1A6A0404DEA36DCC9499BCB25C9ADC112B7CC9A93CAE41F3262";
  auto h = Hash::from_str(upper);
  ASSERT_TRUE(h);
  EXPECT_EQ(h.value(), Hash::hash_buffer({}));
}

TEST(HashText, ParseErrors) {
  const std::string good(64, 'a');
  // Keeps all 64 characters, so the text passes the length check and fails on the character at
  // zero-based index 10.
  std::string bad_char = good;
  bad_char[10] = 'g';
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {good.substr(0, 63), "Invalid string length"},
      {good + "a", "Invalid string length"},
      {"", "Invalid string length"},
      {bad_char, "Invalid character 'g' at position 10"},
  };
  for (const auto& c : cases) {
    auto h = Hash::from_str(c.text);
    ASSERT_FALSE(h) << c.text;
    EXPECT_EQ(h.error().message(), c.message) << c.text;
  }
}

TEST(AddressText, FormsAndErrors) {
  const std::string hash_text = Hash::hash_buffer(test_input(7)).to_string();
  const std::string ctx_text = "00112233445566778899aabbccddeeff";

  auto bare = Address::from_str(hash_text);
  ASSERT_TRUE(bare);
  // A hash alone is accepted as an address with a zero context, but printing writes both parts: 64
  // + 1 + 32 = 97 characters.
  EXPECT_TRUE(bare.value().context.is_zero());
  EXPECT_EQ(bare.value().to_string(), hash_text + "-" + std::string(32, '0'));

  auto full = Address::from_str(hash_text + "-" + ctx_text);
  ASSERT_TRUE(full);
  EXPECT_EQ(full.value().to_string(), hash_text + "-" + ctx_text);
  EXPECT_EQ(Address::from_str(full.value().to_string()).value(), full.value());

  auto three = Address::from_str(hash_text + "-" + ctx_text + "-" + ctx_text);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message(), "Invalid string length");

  // Positions count within the failing piece.
  auto bad_ctx = Address::from_str(hash_text + "-" + "0011223344556677889z" + std::string(12, '0'));
  // The second piece has 20 + 12 = 32 characters, so its length is right; in the whole text the
  // 'z' would be at 64 + 1 + 19 = 84.
  ASSERT_FALSE(bad_ctx);
  EXPECT_EQ(bad_ctx.error().message(), "Invalid character 'z' at position 19");
}

TEST(HashBytes, LenientConversions) {
  std::vector<std::uint8_t> b40 = test_input(40);
  // Shifts the bytes to 1 to 40, so a zero result below cannot come from the input itself.
  for (auto& b : b40) b = static_cast<std::uint8_t>(b + 1);
  // One byte too few yields the zero value instead of an error, while surplus bytes after the
  // first 32 are dropped.
  EXPECT_TRUE(Hash::from_bytes(std::span(b40).first(31)).is_zero());
  EXPECT_EQ(Hash::from_bytes(b40).to_buffer(), std::vector<std::uint8_t>(b40.begin(), b40.begin() + 32));
  EXPECT_TRUE(Context::from_bytes(std::span(b40).first(15)).is_zero());
  EXPECT_EQ(Context::from_bytes(b40).to_buffer(), std::vector<std::uint8_t>(b40.begin(), b40.begin() + 16));

  std::vector<std::uint8_t> b48 = test_input(48);
  // 48 bytes are exactly a 32-byte hash and a 16-byte context.
  const auto round_trip = Address::from_bytes(b48).to_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(round_trip.begin(), round_trip.end()), b48);
  EXPECT_EQ(Address::from_bytes(std::span(b48).first(47)), Address());
}

TEST(HashBytes, SmallConstructors) {
  const Hash one = Hash::from_u64(1);
  // The integer is stored with its lowest byte first, so 1 prints as a leading "01".
  EXPECT_EQ(one.to_string(), "01" + std::string(62, '0'));
  EXPECT_EQ(Hash::from_u64(0x0102030405060708ull).to_string().substr(0, 16), "0807060504030201");

  const Hash h = Hash::hash_buffer(test_input(100));
  const Context c = h.to_context();
  EXPECT_EQ(c.to_string(), h.to_string().substr(0, 32));
  // The context kept only the first 16 bytes, so the way back fills the other 16 with zeros and
  // does not restore the hash.
  const Hash back = Hash::from_context(c);
  EXPECT_EQ(back.to_string(), h.to_string().substr(0, 32) + std::string(32, '0'));
}
