#include "nalvo/content/drav_content_store.h"

#include <gtest/gtest.h>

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

// The store works only against a library that has its storage calls. Until then the
// constructor must fail with the library's own message, and the tests that need a working
// repository say why they do not run.
class DravContentStoreTest : public ::testing::Test {
 protected:
  drav_test::TempDir dir{"drav-store"};
  std::filesystem::path project = dir.path() / "Game.nalvoproject";
  std::filesystem::path repository = project;

  std::unique_ptr<DravContentStore> open_store(std::string remote = {}, std::string base = "https://svc") {
    try {
      return std::make_unique<DravContentStore>(repository, project, std::move(remote), std::move(base));
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      if (message.find("is not available in this build") != std::string::npos) {
        unavailable_ = message;
        return nullptr;
      }
      throw;
    }
  }

  std::string unavailable_;
};

#define OPEN_OR_SKIP(store, ...)                                                                        \
  auto store = open_store(__VA_ARGS__);                                                                 \
  if (!store) GTEST_SKIP() << "libdrav's storage calls are not available in this build yet (" << unavailable_ \
                           << "); the version-controlled store runs once they are"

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
  OPEN_OR_SKIP(store);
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
  OPEN_OR_SKIP(store);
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
  OPEN_OR_SKIP(store);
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
  const char* fallback = std::getenv("NALVO_DRAV_BLOCKING_GET_FALLBACK");
  if (fallback != nullptr && std::string(fallback) == "1") {
    EXPECT_EQ(store->get(put.key), bytes);
  } else {
    EXPECT_FALSE(store->get(put.key).has_value());
  }
}

TEST_F(DravContentStoreTest, KeysOfAnotherShape) {
  OPEN_OR_SKIP(store);
  const std::string key = store->put(random_bytes(10, 8)).key;
  const std::string four_fields = key + ":00";
  EXPECT_FALSE(store->get(four_fields).has_value());
  EXPECT_FALSE(store->contains(four_fields));
  EXPECT_EQ(store->url_for(four_fields), store->url_for(key) + "/00");
  EXPECT_EQ(store->url_for("sha256:" + std::string(64, '0')), "");
}

TEST_F(DravContentStoreTest, ExistingRepositoryIsOpenedNotCreated) {
  { OPEN_OR_SKIP(first); }
  const auto created = std::filesystem::last_write_time(repository / ".drav");
  OPEN_OR_SKIP(second);
  EXPECT_EQ(std::filesystem::last_write_time(repository / ".drav"), created);
}

}  // namespace
}  // namespace nalvo
