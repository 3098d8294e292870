#include "nalvo/content/drav_content_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "drav_test/temp_dir.h"
#include "nalvo/content/content_files.h"
#include "nalvo/content/content_key.h"
#include "nalvo/content/drav_content_key.h"
#include "nalvo/content/local_content_store.h"

namespace nalvo {
namespace {

Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Every store works on a real repository the test creates through the library's C interface.
class DravContentStoreTest : public ::testing::Test {
 protected:
  drav_test::TempDir dir{"drav-store"};
  std::filesystem::path project = dir.path() / "Game.nalvoproject";
  std::filesystem::path repository = project;

  std::unique_ptr<DravContentStore> open_store(std::string remote = {}, std::string base = "https://svc") {
    return std::make_unique<DravContentStore>(repository, project, std::move(remote), std::move(base));
  }
};

bool blocking_get_fallback_on() {
  const char* value = std::getenv("NALVO_DRAV_BLOCKING_GET_FALLBACK");
  return value != nullptr && std::string(value) == "1";
}

TEST_F(DravContentStoreTest, FailureToOpenNamesTheLibraryErrorAndLeavesNothingOpen) {
  // A regular file where the repository folder must go.
  std::filesystem::create_directories(dir.path());
  std::ofstream(dir.path() / "blocked") << "x";
  repository = dir.path() / "blocked" / "repo";
  try {
    DravContentStore store(repository, project, "", "");
    FAIL() << "the store opened over a file";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()).rfind("could not create Drav repository path: ", 0), 0u) << error.what();
  }
}

TEST_F(DravContentStoreTest, PutsAreMirroredAndByteIdenticalToTheLocalStore) {
  auto store = open_store();
  EXPECT_TRUE(std::filesystem::exists(repository / ".drav")) << "the repository is created on first use";
  LocalContentStore local(dir.path() / "local", "");
  for (const std::size_t size : {0u, 1u, 4096u, 3u << 20}) {
    const Bytes bytes = random_bytes(size, static_cast<unsigned>(size) + 1);
    const ContentPutResult put = store->put(bytes);
    const std::optional<DravContentAddress> address = parse_drav_key(put.key);
    ASSERT_TRUE(address) << put.key;
    EXPECT_EQ(put.key.size(), 138u);
    EXPECT_EQ(address->partition, deterministic_id_128("nalvo:drav:partition:" + project.string()));
    EXPECT_EQ(put.size, size);
    EXPECT_EQ(put.url, "https://svc/drav/v1/" + put.key.substr(8, 32) + "/" + put.key.substr(41, 64) + "/" +
                           put.key.substr(106));
    EXPECT_EQ(read_binary_file(put.path), bytes);
    // Both stores hand back exactly the bytes they were given.
    const ContentPutResult local_put = local.put(bytes);
    EXPECT_EQ(store->get(put.key), local.get(local_put.key));
    EXPECT_EQ(store->get(put.key), bytes);
    EXPECT_EQ(store->size(put.key), size);
    EXPECT_TRUE(store->contains(put.key));
  }
}

TEST_F(DravContentStoreTest, ContextNamesChangeOnlyTheLastField) {
  auto store = open_store();
  const Bytes bytes = random_bytes(100, 5);
  const std::string plain = store->put(bytes).key;
  EXPECT_EQ(store->put(bytes, "").key, plain);
  const std::string a = store->put(bytes, "a").key;
  const std::string b = store->put(bytes, "b").key;
  EXPECT_EQ(a.substr(0, 106), plain.substr(0, 106));
  EXPECT_NE(a.substr(106), plain.substr(106));
  EXPECT_NE(a.substr(106), b.substr(106));
}

TEST_F(DravContentStoreTest, ReadsComeFromTheMirrorUnlessTheFallbackIsOn) {
  auto store = open_store();
  const Bytes bytes = random_bytes(5000, 7);
  const ContentPutResult put = store->put(bytes);
  std::string upper = put.key;
  for (std::size_t i = 8; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_EQ(store->get(upper), bytes) << "upper-case digits read the same mirror file";
  EXPECT_EQ(store->url_for(upper), "https://svc/drav/v1/" + upper.substr(8, 32) + "/" + upper.substr(41, 64) + "/" +
                                       upper.substr(106));
  EXPECT_EQ(store->get_range(put.key, 10, 5), Bytes(bytes.begin() + 10, bytes.begin() + 15));

  std::filesystem::remove(put.path);
  EXPECT_FALSE(store->contains(put.key));
  EXPECT_FALSE(store->size(put.key).has_value());
  // The switch is read once per process, so its effect is checked by what it is now.
  if (blocking_get_fallback_on()) {
    EXPECT_EQ(store->get(put.key), bytes);
  } else {
    EXPECT_FALSE(store->get(put.key).has_value());
  }
}

TEST_F(DravContentStoreTest, KeysOfAnotherShape) {
  auto store = open_store();
  const std::string key = store->put(random_bytes(10, 8)).key;
  const std::string four_fields = key + ":00";
  EXPECT_FALSE(store->get(four_fields).has_value());
  EXPECT_FALSE(store->contains(four_fields));
  EXPECT_EQ(store->url_for(four_fields), store->url_for(key) + "/00");
  EXPECT_EQ(store->url_for("sha256:" + std::string(64, '0')), "");
}

TEST_F(DravContentStoreTest, ExistingRepositoryIsOpenedNotCreated) {
  { auto first = open_store(); }
  const auto created = std::filesystem::last_write_time(repository / ".drav");
  auto second = open_store();
  EXPECT_EQ(std::filesystem::last_write_time(repository / ".drav"), created);
}

// With the fallback on, a blob missing from the mirror is read back from the repository through
// drav_storage_get: the library's bytes must equal what the local store keeps, for an empty blob,
// one smaller than a chunk and one spread over many chunks. The switch is read once per process,
// so this runs in its own process with NALVO_DRAV_BLOCKING_GET_FALLBACK=1 (see content.cmake).
TEST_F(DravContentStoreTest, RepositoryReadsEqualTheLocalStoreWhenTheMirrorIsGone) {
  if (!blocking_get_fallback_on()) GTEST_SKIP() << "runs with NALVO_DRAV_BLOCKING_GET_FALLBACK=1";
  auto store = open_store();
  LocalContentStore local(dir.path() / "local", "");
  for (const std::size_t size : {0u, 1000u, 5u << 20}) {
    const Bytes bytes = random_bytes(size, static_cast<unsigned>(size) + 11);
    const ContentPutResult put = store->put(bytes, "levels");
    const ContentPutResult local_put = local.put(bytes);
    std::filesystem::remove(put.path);
    ASSERT_FALSE(store->contains(put.key)) << "the mirror copy is gone";
    const std::optional<Bytes> from_library = store->get(put.key);
    if (size == 0) {
      // An empty put stores nothing in the repository, so nothing can come back from it.
      EXPECT_TRUE(!from_library || from_library->empty()) << size;
      continue;
    }
    ASSERT_TRUE(from_library.has_value()) << size;
    EXPECT_EQ(*from_library, local.get(local_put.key)) << size;
  }
  // A key naming content the repository never held is absent, not an empty blob.
  std::string unknown = store->put(random_bytes(64, 3)).key;
  unknown.replace(41, 64, std::string(64, 'a'));
  EXPECT_FALSE(store->get(unknown).has_value());
}

}  // namespace
}  // namespace nalvo
