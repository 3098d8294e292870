/*
 * Checks the mirror that files content under three-part keys inside a project folder, through the
 * free functions as well as DravMirrorContentStore. The tests put bytes, cut the returned key at
 * fixed offsets and compare the parts with the path, the URL and what a later read gives back. The
 * fixture's checkout lies inside the project, and both lead to the same keys and the same mirror
 * folder. A lookup that misses in the project can still find a blob in a checkout and bring it
 * over.
 */
#include "nalvo/content/drav_mirror_content_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "drav_test/temp_dir.h"
#include "nalvo/content/content_files.h"
#include "nalvo/content/content_key.h"
#include "nalvo/content/drav_content_key.h"
#include "nalvo/content/local_content_store.h"

namespace nalvo {
namespace {

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The folders named here need not exist. ".derived", "drav-workspaces" and the checkout name go
// together, so /p/.derived/drav-workspaces/W/Content/x becomes /p/Content/x. A path with no
// checkout name after drav-workspaces stays whole, as does a relative one. Of two nested checkouts
// the outer is cut, and the result is not cut again.
TEST(WorkspaceIndependentProjectPath, TakesTheCheckoutOut) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/p/.derived/drav-workspaces/W/Content/x", "/p/Content/x"},
      {"/p/.derived/drav-workspaces/W", "/p"},
      {"/p/.derived/drav-workspaces/W/", "/p/"},
      {"/p/.derived/drav-workspaces", "/p/.derived/drav-workspaces"},
      {"/p/.derived/other/W/x", "/p/.derived/other/W/x"},
      {"/p/./a/../.derived/drav-workspaces/W/y/./z", "/p/y/z"},
      {"relative/.derived/drav-workspaces/W/x", "relative/.derived/drav-workspaces/W/x"},
      {"/p/.derived/drav-workspaces/A/.derived/drav-workspaces/B/x", "/p/.derived/drav-workspaces/B/x"},
  };
  for (const auto& c : cases) {
    // Path equality compares element by element, so "/p/" and "/p" are different results and a
    // trailing slash has to survive.
    EXPECT_EQ(workspace_independent_project_path(c.in), std::filesystem::path(c.out)) << c.in;
  }
}

class DravMirrorTest : public ::testing::Test {
 protected:
  drav_test::TempDir dir{"drav-mirror"};
  std::filesystem::path project = dir.path() / "Game.nalvoproject";
  std::filesystem::path checkout = project / ".derived" / "drav-workspaces" / "feature";
};

TEST_F(DravMirrorTest, KeyNamesCanonicalPartitionSha256AndContext) {
  const Bytes bytes = text_bytes("mirror me");
  const ContentPutResult put = put_drav_mirror_content(project, bytes, "", "https://h");
  const DravContentAddress expected{deterministic_id_128("nalvo:drav:partition:" + project.string()),
                                    {},
                                    deterministic_id_128("nalvo:drav:content")};
  const std::optional<DravContentAddress> parsed = parse_drav_key(put.key);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->partition, expected.partition);
  EXPECT_EQ(parsed->context, expected.context);
  // The key is 8 characters of prefix, 32 of partition, a colon, 64 of digest, a colon and 32 of
  // context, 138 in total. The digest therefore starts at 41 and the context at 106.
  EXPECT_EQ(put.key.substr(8 + 33, 64), sha256_hex(bytes));
  EXPECT_EQ(put.key.size(), 138u);
  EXPECT_EQ(put.size, bytes.size());
  EXPECT_EQ(put.url, "https://h/drav/v1/" + put.key.substr(8, 32) + "/" + put.key.substr(41, 64) + "/" +
                         put.key.substr(106));
  // The first two digest digits name a folder that spreads the blobs. The context is the file
  // name, so the same bytes under two contexts lie side by side.
  EXPECT_EQ(put.path, project / "Content" / "drav_mirror" / put.key.substr(8, 32) / put.key.substr(41, 2) /
                          put.key.substr(41, 64) / (put.key.substr(106) + ".blob"));
  EXPECT_EQ(read_binary_file(put.path), bytes);

  // Another context name changes only the last field.
  const ContentPutResult named = put_drav_mirror_content(project, bytes, "thumbnails", "https://h");
  EXPECT_EQ(named.key.substr(0, 105), put.key.substr(0, 105));
  EXPECT_NE(named.key.substr(106), put.key.substr(106));
  EXPECT_EQ(parse_drav_key(named.key)->context, deterministic_id_128("nalvo:drav:content-context:thumbnails"));
}

TEST_F(DravMirrorTest, CheckoutAndProjectShareKeysAndTheProjectMirror) {
  const Bytes bytes = text_bytes("shared");
  DravMirrorContentStore in_project(project, "");
  DravMirrorContentStore in_checkout(checkout, "");
  const ContentPutResult a = in_project.put(bytes);
  const ContentPutResult b = in_checkout.put(bytes);
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.path, b.path);
  // The checkout is mapped back to its project before key and folder are chosen; a ".derived" in
  // the path would mean a separate copy in the checkout.
  EXPECT_EQ(b.path.string().find(".derived"), std::string::npos);
  EXPECT_EQ(in_checkout.get(a.key), bytes);
}

TEST_F(DravMirrorTest, BlobOnlyInACheckoutIsImportedOnFirstLookup) {
  const Bytes bytes = text_bytes("from a workspace");
  // Written by a checkout's own mirror with the project's key.
  const std::string key = put_drav_mirror_content(project, bytes, "", "").key;
  const std::filesystem::path relative = *drav_mirror_relative_path_for_key(key);
  const std::filesystem::path in_project = project / "Content" / "drav_mirror" / relative;
  const std::filesystem::path in_checkout = checkout / "Content" / "drav_mirror" / relative;
  std::filesystem::create_directories(in_checkout.parent_path());
  // After the move the project's mirror lacks the blob, so a hit can come only from the checkout.
  std::filesystem::rename(in_project, in_checkout);

  DravMirrorContentStore store(project, "");
  EXPECT_EQ(store.size(key), bytes.size());
  EXPECT_TRUE(std::filesystem::is_regular_file(in_project));
  struct stat project_stat {}, checkout_stat {};
  ASSERT_EQ(::stat(in_project.c_str(), &project_stat), 0);
  ASSERT_EQ(::stat(in_checkout.c_str(), &checkout_stat), 0);
  EXPECT_EQ(project_stat.st_ino, checkout_stat.st_ino) << "a hard link where links work";
  EXPECT_EQ(store.get(key), bytes);
  // Offset 5 skips "from ", and the two bytes there are "a" and a space.
  EXPECT_EQ(store.get_range(key, 5, 2), text_bytes("a "));
  EXPECT_TRUE(store.contains(key));
}

TEST_F(DravMirrorTest, UpperCaseDigitsAreLookedUpAsWritten) {
  const Bytes bytes = text_bytes("Case");
  const std::string key = put_drav_mirror_content(project, bytes, "", "").key;
  // The prefix stays in lower case because only the digits may vary. The miss below needs a file
  // system that tells case apart.
  const std::string shouted = "drav:v1:" + upper(key.substr(8));
  DravMirrorContentStore store(project, "");
  EXPECT_FALSE(store.get(shouted).has_value()) << "no upper-case file exists";
  const std::filesystem::path file = project / "Content" / "drav_mirror" / *drav_mirror_relative_path_for_key(shouted);
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the lookup.
  std::ofstream(file, std::ios::binary) << "Case";
  EXPECT_EQ(store.get(shouted), bytes);
}

TEST_F(DravMirrorTest, MalformedKeysAreAbsent) {
  const std::string key = put_drav_mirror_content(project, text_bytes("x"), "", "").key;
  const std::string p = key.substr(8, 32), h = key.substr(41, 64), c = key.substr(106);
  // In order: a partition one digit short, a digest one digit too long, a digit that is not
  // hexadecimal, a fourth field, another version and a slash in place of a colon.
  const std::string cases[] = {
      "drav:v1:" + p.substr(1) + ":" + h + ":" + c,
      "drav:v1:" + p + ":" + h + "0:" + c,
      "drav:v1:" + p + ":" + h.substr(0, 63) + "x:" + c,
      "drav:v1:" + p + ":" + h + ":" + c + ":00",
      "drav:v2:" + p + ":" + h + ":" + c,
      "drav:v1:" + p + "/" + h + ":" + c,
  };
  DravMirrorContentStore store(project, "");
  for (const std::string& bad : cases) {
    EXPECT_FALSE(store.get(bad).has_value()) << bad;
    EXPECT_FALSE(store.size(bad).has_value()) << bad;
    EXPECT_FALSE(store.get_range(bad, 0, 0).has_value()) << bad;
    EXPECT_FALSE(store.contains(bad)) << bad;
  }
  // A key with the prefix still gets a URL; nothing else of it is checked.
  EXPECT_EQ(DravMirrorContentStore(project, "b").url_for(cases[3]),
            "b/drav/v1/" + p + "/" + h + "/" + c + "/00");
  EXPECT_EQ(store.url_for("sha256:" + h), "");
}

TEST_F(DravMirrorTest, Sha256KeysAreAnsweredFromTheLocalStore) {
  const Bytes bytes = text_bytes("local");
  const std::string key = LocalContentStore(project / "Content", "").put(bytes).key;
  DravMirrorContentStore store(project, "");
  EXPECT_TRUE(store.contains(key));
  EXPECT_TRUE(project_content_exists(project, key));
  // Existence and reading differ here: the mirror vouches for a local key, but its bytes have to
  // be fetched from the LocalContentStore.
  EXPECT_FALSE(store.get(key).has_value());
  EXPECT_FALSE(store.size(key).has_value());
  EXPECT_FALSE(store.get_range(key, 0, 1).has_value());
  EXPECT_FALSE(project_content_exists(project, sha256_content_key(text_bytes("other"))));
}

TEST_F(DravMirrorTest, MissingBlobWithoutCheckoutsIsAbsent) {
  const std::string key = put_drav_mirror_content(project, text_bytes("gone"), "", "").key;
  // No .derived folder exists either, so the search for checkouts must end in an absent result and
  // not in an exception.
  std::filesystem::remove_all(project / "Content");
  EXPECT_FALSE(get_drav_mirror_content(project, key).has_value());
  EXPECT_FALSE(project_content_exists(project, key));
}

}  // namespace
}  // namespace nalvo
