/*
 * Exercises the content cache against real files: reading its settings and keys, storing and
 * verified reading, and the janitor's cleaning. The settings and key checks are static calls,
 * while the other tests each make a temporary directory and a cache of their own, so no state
 * passes between them. Entries go in through put, then files are changed directly on disk to
 * imitate damage, age or a foreign format. The next get or run_janitor must react to what it finds
 * there.
 */
#include "nalvo/client/content_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "nalvo/content/content_key.h"

namespace nalvo::runtime {
namespace {

namespace fs = std::filesystem;
using Cache = VeskClientContentCache;

// Upper and lower case are mixed so that the key tests also show digits coming out in lower case.
const std::string kHex64 = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
const std::string kHex32 = "0123456789ABCDEF0123456789abcdef";

class TempRoot {
 public:
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "vesk-content-cache-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable string.
    path_ = mkdtemp(pattern.data());
  }
  ~TempRoot() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }
std::string key_of(const std::vector<std::uint8_t>& bytes) { return sha256_content_key(bytes); }

TEST(ContentCache, EnvironmentValues) {
  for (const char* off : {"0", "false", "FALSE"}) EXPECT_FALSE(Cache::enabled_for_value(off)) << off;
  // Switching off takes an exact spelling: mixed-case "False" and even an empty value leave the
  // cache on.
  for (const char* on : {"False", "off", "no", "1", ""}) EXPECT_TRUE(Cache::enabled_for_value(on)) << on;
  EXPECT_TRUE(Cache::enabled_for_value(nullptr));
  EXPECT_EQ(Cache::budget_for_value("1048576"), 1048576u);
  // Bad text gives the same budget as null, and digits before a letter are not salvaged: "12abc"
  // does not become 12.
  for (const char* bad : {"0", "12abc", "4G", "", "-"}) EXPECT_EQ(Cache::budget_for_value(bad), 4294967296u) << bad;
  EXPECT_EQ(Cache::budget_for_value(nullptr), 4294967296u);
}

TEST(ContentCache, KeysFromUrls) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"https://h:8080/api/content/sha256/" + kHex64 + "?x=1#f", "sha256:" + Cache::digest_for_key("sha256:" + kHex64).value()},
      {"/api/content/sha256/" + kHex64.substr(1), std::nullopt},
      {"/api/content/sha256/" + kHex64.substr(1) + "g", std::nullopt},
      {"https://host.example", std::nullopt},
      {"/a/drav/v1/" + kHex32 + "/" + kHex64 + "//" + kHex32,
       "drav:v1:0123456789abcdef0123456789abcdef:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff:"
       "0123456789abcdef0123456789abcdef"},
      {"/api/content/other/" + kHex64, std::nullopt},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(Cache::content_key_for_url(url), key) << url;
  EXPECT_FALSE(Cache::digest_for_key("sha256:" + kHex64 + "0"));
  // The digest of a drav key is its 64-digit field; the 32-digit fields around it would begin with
  // "0123".
  EXPECT_EQ(Cache::digest_for_key("drav:v1:" + kHex32 + ":" + kHex64 + ":" + kHex32)->substr(0, 4), "0011");
}

TEST(ContentCache, StoresOnlyBytesOfTheKeysDigestAndVerifiesReads) {
  // Declared before the cache, so the directory is removed only after the cache is destroyed.
  TempRoot root;
  Cache cache({root.path(), 0, 0});
  const auto bytes = bytes_of("mesh bytes");
  const std::string key = key_of(bytes);
  EXPECT_FALSE(cache.put(key, bytes_of("other bytes")));
  EXPECT_FALSE(cache.contains(key));
  EXPECT_FALSE(cache.get(key));

  ASSERT_TRUE(cache.put(key, bytes));
  const fs::path path = cache.path_for_key(key);
  EXPECT_EQ(path.parent_path().filename(), Cache::digest_for_key(key)->substr(0, 2));
  EXPECT_EQ(path.filename().string(), "sha256-" + *Cache::digest_for_key(key) + ".blob");
  EXPECT_TRUE(fs::is_regular_file(root.path() / ".format"));
  EXPECT_EQ(cache.get(key), bytes);

  // Changed on disk: the read misses and the file goes.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "tampered";
  // The path still names the key, but the bytes no longer hash to it, so get has to check content.
  EXPECT_FALSE(cache.get(key));
  EXPECT_FALSE(fs::exists(path));
}

TEST(ContentCache, JanitorIsDueOncePerInterval) {
  TempRoot root;
  Cache cache({root.path(), 0, 64});
  // With an interval of 64, the 64th new object (i == 63) makes the janitor due. The loop ends at
  // 127, one short of the next multiple.
  for (int i = 0; i < 127; ++i) {
    const auto bytes = bytes_of("object " + std::to_string(i));
    ASSERT_TRUE(cache.put(key_of(bytes), bytes));
    // Storing it again does not count.
    ASSERT_TRUE(cache.put(key_of(bytes), bytes));
    EXPECT_EQ(cache.should_run_janitor_after_put(), i == 63) << i;
  }
}

TEST(ContentCache, JanitorKeepsTheBudgetAndTheFormat) {
  TempRoot root;
  // Each object is 60 bytes, so a budget of 100 holds one of them but not two.
  Cache cache({root.path(), 100, 0});
  std::vector<std::string> keys;
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 3; ++i) {
    const auto bytes = bytes_of(std::string(59, 'a') + std::to_string(i));
    keys.push_back(key_of(bytes));
    ASSERT_TRUE(cache.put(keys.back(), bytes));
    // Set after put, because writing the file would give it a fresh time. The objects are now 30,
    // 29 and 28 minutes old, an order that needs no sleeping.
    fs::last_write_time(cache.path_for_key(keys.back()), now - std::chrono::minutes(30 - i));
  }
  // Reading the oldest makes it the newest.
  ASSERT_TRUE(cache.get(keys[0]));
  const fs::path old_tmp = cache.path_for_key(keys[1]).string() + ".tmp.1.2";
  const fs::path new_tmp = cache.path_for_key(keys[1]).string() + ".tmp.1.3";
  std::ofstream(old_tmp) << std::string(500, 'x');
  std::ofstream(new_tmp) << std::string(500, 'x');
  fs::last_write_time(old_tmp, now - std::chrono::hours(2));
  fs::last_write_time(new_tmp, now - std::chrono::minutes(10));
  cache.run_janitor();
  EXPECT_TRUE(cache.contains(keys[0]));
  EXPECT_FALSE(cache.contains(keys[1]));
  EXPECT_FALSE(cache.contains(keys[2]));
  EXPECT_FALSE(fs::exists(old_tmp));
  // A recent temporary file may belong to a store still running, so it stays. Its 500 bytes exceed
  // the budget, yet keys[0] survives, so temporaries do not push objects out.
  EXPECT_TRUE(fs::exists(new_tmp));

  // A foreign stamp wipes the directory; one without its newline is accepted.
  std::ofstream(root.path() / ".format", std::ios::trunc) << "vesk-content-cache-1";
  cache.run_janitor();
  EXPECT_TRUE(cache.contains(keys[0]));
  std::ofstream(root.path() / ".format", std::ios::trunc) << "something else\n";
  cache.run_janitor();
  EXPECT_FALSE(cache.contains(keys[0]));
  std::ifstream stamp(root.path() / ".format");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stamp), {}), "vesk-content-cache-1\n");
}

TEST(ContentCache, RootWithoutStampIsWipedAndMissingRootGetsOne) {
  TempRoot root;
  const fs::path nested = root.path() / "cache";
  Cache cache({nested, 0, 0});
  cache.run_janitor();
  EXPECT_TRUE(fs::is_regular_file(nested / ".format"));
  // The directory now exists with content but no stamp, so its format is unknown and the stray
  // file must go.
  fs::remove(nested / ".format");
  std::ofstream(nested / "stray") << "x";
  cache.run_janitor();
  EXPECT_FALSE(fs::exists(nested / "stray"));
  EXPECT_TRUE(fs::is_regular_file(nested / ".format"));
}

}  // namespace
}  // namespace nalvo::runtime
