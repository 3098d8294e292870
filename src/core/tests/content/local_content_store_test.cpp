/*
 * Checks the store that files blobs under their SHA-256, and the file helpers that go with it. A
 * put turns bytes into a key, a path with two folder levels and a URL, and the tests follow that
 * key back through get, size, get_range and contains, reading the file on their own to confirm it.
 * Later tests cover failed and racing writes, after which no temporary file may remain beside the
 * blobs.
 */
#include "nalvo/content/local_content_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drav_test/temp_dir.h"
#include "nalvo/content/content_files.h"
#include "nalvo/content/content_key.h"

namespace nalvo {
namespace {

// A fixed seed gives the same bytes on each run, since the output of mt19937 is laid down by the
// standard; the cast keeps the low eight bits.
Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

Bytes file_bytes(const std::filesystem::path& path) {
  // Reads without the store's own helpers, so a fault there cannot hide itself. Stream buffer
  // iterators keep the whitespace bytes that formatted reading would skip.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The digest the system's sha256sum reports for a file.
std::string sha256sum_of(const std::filesystem::path& path) {
  FILE* pipe = ::popen(("sha256sum '" + path.string() + "'").c_str(), "r");
  if (pipe == nullptr) return {};
  // sha256sum prints the 64 digits first and the file name after them, so reading stops at 64. If
  // the tool gives less, the shorter string fails the comparison.
  char digest[65] = {};
  const std::size_t n = std::fread(digest, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(digest, n);
}

std::vector<std::filesystem::path> files_under(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::exists(root)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

class LocalContentStoreTest : public ::testing::Test {
 protected:
  drav_test::TempDir dir{"local-store"};
  LocalContentStore store{dir.path() / "Content", "https://cdn.example/content"};
};

TEST_F(LocalContentStoreTest, StoresByteIdenticalBlobsUnderTheirSha256) {
  // The sizes take in the empty blob, both sides of SHA-256's 64-byte block and one mebibyte.
  for (const std::size_t size : {0u, 1u, 63u, 64u, 65u, 4096u, 1u << 20}) {
    const Bytes bytes = random_bytes(size, static_cast<unsigned>(size));
    const ContentPutResult put = store.put(bytes);
    EXPECT_EQ(put.key, sha256_content_key(bytes));
    EXPECT_EQ(put.size, size);
    const std::string digest = put.key.substr(7);
    // A digest starting "abcd" lies in sha256/ab/cd/, whereas the URL below carries the digest
    // without folders or extension.
    EXPECT_EQ(put.path, dir.path() / "Content" / "sha256" / digest.substr(0, 2) / digest.substr(2, 2) /
                            (digest + ".blob"));
    EXPECT_EQ(put.url, "https://cdn.example/content/sha256/" + digest);
    // The file holds exactly the bytes, and the system's own tool names it alike.
    EXPECT_EQ(file_bytes(put.path), bytes);
    EXPECT_EQ(sha256sum_of(put.path), digest) << size;
    EXPECT_EQ(store.get(put.key), bytes);
    EXPECT_EQ(store.size(put.key), size);
    EXPECT_TRUE(store.contains(put.key));
  }
  // Nothing but the blobs is left behind.
  for (const auto& file : files_under(dir.path())) EXPECT_EQ(file.extension(), ".blob") << file;
}

TEST_F(LocalContentStoreTest, EqualBytesAreWrittenOnce) {
  const Bytes bytes = random_bytes(1000, 1);
  const ContentPutResult first = store.put(bytes);
  struct stat before {};
  ASSERT_EQ(::stat(first.path.c_str(), &before), 0);
  // The context name changes nothing in a local store.
  const ContentPutResult second = store.put(bytes, "another-context");
  struct stat after {};
  ASSERT_EQ(::stat(second.path.c_str(), &after), 0);
  EXPECT_EQ(second.key, first.key);
  EXPECT_EQ(second.url, first.url);
  EXPECT_EQ(second.path, first.path);
  // A rewrite through a temporary file and a rename would give the path a new inode, so an equal
  // number shows that the first file was left in place.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the blob was replaced";
  EXPECT_EQ(files_under(dir.path()).size(), 1u);
}

TEST_F(LocalContentStoreTest, EmptyBlobIsPresentAndEmpty) {
  const ContentPutResult put = store.put(Bytes{});
  // This is the SHA-256 of zero bytes. An empty blob must come back as a value with no bytes in
  // it, which differs from an absent one.
  EXPECT_EQ(put.key, "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  ASSERT_TRUE(store.get(put.key).has_value());
  EXPECT_TRUE(store.get(put.key)->empty());
  EXPECT_EQ(store.size(put.key), 0u);
  EXPECT_EQ(std::filesystem::file_size(put.path), 0u);
}

TEST_F(LocalContentStoreTest, RangesMustLieInsideTheBlob) {
  const Bytes bytes = random_bytes(100, 2);
  const std::string key = store.put(bytes).key;
  // A range is present when its end does not pass the blob's: 100+0 gives an empty one, 101+0
  // none. The two UINT64_MAX rows wrap round to 1 when offset and length are added, so checking
  // the plain sum would accept them.
  const struct {
    std::uint64_t offset, length;
    bool present;
  } cases[] = {
      {0, 100, true}, {10, 20, true}, {99, 1, true},  {100, 0, true},          {100, 1, false},
      {90, 11, false}, {101, 0, false}, {0, 101, false}, {UINT64_MAX, 2, false}, {2, UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    const std::optional<Bytes> range = store.get_range(key, c.offset, c.length);
    ASSERT_EQ(range.has_value(), c.present) << c.offset << "+" << c.length;
    if (range) {
      EXPECT_EQ(*range, Bytes(bytes.begin() + c.offset, bytes.begin() + c.offset + c.length));
    }
  }
}

TEST_F(LocalContentStoreTest, KeysOfAnotherShapeNeverReachTheDisk) {
  const std::string digits(64, 'a');
  const std::string stored = store.put(random_bytes(10, 3)).key;
  // In order: one digit short, one too many, a letter outside hexadecimal, no prefix, a prefix in
  // upper case, path text in place of digits, and the prefix of another store.
  const std::string cases[] = {
      "sha256:" + digits.substr(0, 63),
      "sha256:" + digits + "a",
      "sha256:" + digits.substr(0, 63) + "g",
      digits,
      "SHA256:" + digits,
      "sha256:../../../../../../etc/passwd" + std::string(31, 'a'),
      "drav:v1:" + stored.substr(7),
  };
  for (const std::string& key : cases) {
    // An empty path marks a malformed key, and the lookups below must report it as absent even for
    // a range of no bytes.
    EXPECT_TRUE(store.path_for_key(key).empty()) << key;
    EXPECT_FALSE(store.get(key).has_value()) << key;
    EXPECT_FALSE(store.size(key).has_value()) << key;
    EXPECT_FALSE(store.get_range(key, 0, 0).has_value()) << key;
    EXPECT_FALSE(store.contains(key)) << key;
    EXPECT_EQ(store.url_for(key), "") << key;
  }
  // Upper-case digits are a key of the right shape, but not the file a put wrote.
  std::string upper = stored;
  // Starts after "sha256:", which has to match exactly. The miss below needs a file system that
  // tells case apart.
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_FALSE(store.path_for_key(upper).empty());
  EXPECT_FALSE(store.get(upper).has_value());
}

TEST(LocalContentStore, BaseUrlIsJoinedAsItStands) {
  drav_test::TempDir dir{"local-store"};
  const std::string key = sha256_content_key(Bytes{1, 2, 3});
  // A base that already ends in a slash yields two in a row, and an empty base yields a path that
  // starts at the root.
  EXPECT_EQ(LocalContentStore(dir.path(), "http://h/").url_for(key), "http://h//sha256/" + key.substr(7));
  EXPECT_EQ(LocalContentStore(dir.path(), "").url_for(key), "/sha256/" + key.substr(7));
}

TEST(LocalContentStore, RootIsMadeAbsoluteAndNormal) {
  drav_test::TempDir dir{"local-store"};
  const LocalContentStore store(dir.path() / "a" / ".." / "Content" / ".", "");
  // Folder "a" does not exist, so the ".." has to vanish without the disk's help. The closing "."
  // leaves a trailing slash, which the appended "" reproduces.
  EXPECT_EQ(store.root(), (dir.path() / "Content" / "").lexically_normal());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "Content")) << "construction must touch no file";
}

TEST(LocalContentStore, UnwritableFolderFailsWithoutLeavingTemporaryFiles) {
  drav_test::TempDir dir{"local-store"};
  // A regular file stands where the store's first folder would go.
  std::ofstream(dir.path() / "Content") << "not a folder";
  LocalContentStore store(dir.path() / "Content", "");
  try {
    store.put(Bytes{1, 2, 3});
    FAIL() << "put succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("could not create content store directory: ", 0), 0u) << error.what();
  }
  EXPECT_EQ(files_under(dir.path()).size(), 1u);
}

TEST(LocalContentStore, WriterFailureNamesTheTemporaryFileAndCleansUp) {
  drav_test::TempDir dir{"local-store"};
  const std::filesystem::path target = dir.path() / "blobs" / "a.blob";
  std::filesystem::create_directories(target.parent_path());
  // Taking away the write right makes creating the temporary file fail, while the folder can still
  // be listed.
  std::filesystem::permissions(target.parent_path(), std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_exec);
  // The superuser passes access() whatever the mode, and the write would then succeed.
  if (::access(target.parent_path().c_str(), W_OK) == 0) GTEST_SKIP() << "running with rights that ignore modes";
  try {
    write_binary_file_atomically(target, Bytes{1});
    FAIL() << "write succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("could not write content blob: " + target.string() + ".tmp.", 0), 0u)
        << error.what();
  }
  std::filesystem::permissions(target.parent_path(), std::filesystem::perms::owner_all);
  EXPECT_TRUE(files_under(dir.path()).empty());
}

// Writers racing on the same bytes all succeed, and the blob ends whole.
TEST(LocalContentStore, ConcurrentWritersOfOneBlob) {
  drav_test::TempDir dir{"local-store"};
  LocalContentStore store(dir.path(), "");
  const Bytes bytes = random_bytes(256 * 1024, 9);
  std::vector<std::thread> writers;
  // The vector has its final size before a thread starts and each writer fills its own element, so
  // no lock is needed; i is captured by value because the loop changes it.
  std::vector<std::string> keys(8);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) keys[i] = store.put(bytes).key;
    });
  }
  for (auto& writer : writers) writer.join();
  for (const auto& key : keys) EXPECT_EQ(key, sha256_content_key(bytes));
  EXPECT_EQ(store.get(keys[0]), bytes);
  EXPECT_EQ(files_under(dir.path()).size(), 1u);
}

TEST(ContentFiles, ReadsReportMissingFilesAsAbsent) {
  drav_test::TempDir dir{"content-files"};
  EXPECT_FALSE(read_binary_file(dir.path() / "missing").has_value());
  EXPECT_FALSE(read_binary_file_range(dir.path() / "missing", 0, 0).has_value());
  EXPECT_FALSE(read_binary_file_range({}, 0, 0).has_value());
  EXPECT_FALSE(file_size_if_present(dir.path() / "missing").has_value());
  // A folder exists but is not a regular file, so it has no size here.
  EXPECT_FALSE(file_size_if_present(dir.path()).has_value());
}

TEST(ContentFiles, DigestFromKey) {
  const std::string digits = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
  ASSERT_EQ(digits.size(), 64u);
  EXPECT_EQ(digest_from_key("sha256:" + digits), digits);
  EXPECT_FALSE(digest_from_key("sha256:" + digits + "0"));
  EXPECT_FALSE(digest_from_key("sha256:" + digits.substr(1)));
  EXPECT_FALSE(digest_from_key("sha256;" + digits));
}

}  // namespace
}  // namespace nalvo
