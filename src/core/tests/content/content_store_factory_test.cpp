/*
 * Checks which kind of content store the factory functions pick for a project folder, and when two
 * calls share one store. The choice depends on the project's project.json and, for one function,
 * on environment variables, so the fixture clears those variables and gives each test a temporary
 * folder. The tests write a manifest, call the factory and look at the result's dynamic type or
 * compare pointers.
 */
#include "nalvo/content/content_store_factory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "drav_test/temp_dir.h"
#include "nalvo/content/drav_content_store.h"
#include "nalvo/content/drav_mirror_content_store.h"
#include "nalvo/content/local_content_store.h"

namespace nalvo {
namespace {

// Creates the parent folders first, since opening a file does not. The temporary stream is closed
// when the statement ends, so the factory can read the text right away.
void write_all(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Clears the named variables for its lifetime and puts the old values back at the end. The names
// are kept as bare pointers, so they must outlive the object, as string literals do.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<const char*> names) : names_(std::move(names)) {
    for (const char* name : names_) {
      // The value is copied into a string before the variable is unset, because the pointer from
      // getenv may not survive that.
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    // Unsets all the names first, so a variable that did not exist before the test is gone again
    // even if the test set it.
    for (const char* name : names_) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<const char*> names_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

class ContentStoreFactoryTest : public ::testing::Test {
 protected:
  // Member order matters: the variables are cleared before the other members are built and
  // restored after those are destroyed, and project needs dir to exist already.
  ScopedEnvironment environment{{"NALVO_CONTENT_STORE_BACKEND", "NALVO_DRAV_WORKSPACE", "VESK_DRAV_REMOTE_URL",
                                 "NALVO_DRAV_REMOTE_URL"}};
  drav_test::TempDir dir{"store-factory"};
  std::filesystem::path project = dir.path() / "Game.nalvoproject";
};

TEST_F(ContentStoreFactoryTest, ProjectsWithoutAManifestOrWithAnotherStoreAreLocal) {
  std::filesystem::create_directories(project);
  const std::vector<std::shared_ptr<ContentStore>> stores = {
      make_project_content_store(project, "b"), make_project_worker_content_store(project, "b"),
      make_project_content_store_for_repository(project, dir.path() / "repo", "b"),
      make_content_store_from_environment(project, "b")};
  for (const auto& store : stores) {
    const auto* local = dynamic_cast<const LocalContentStore*>(store.get());
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->root(), project / "Content");
    // In the local URL the colon of the key becomes a slash: base b gives b/sha256/ and then the
    // digest.
    EXPECT_EQ(store->url_for("sha256:" + std::string(64, 'a')), "b/sha256/" + std::string(64, 'a'));
  }
  // The store name is matched exactly, so other letter case or a trailing space does not select
  // Drav.
  for (const char* value : {"local", "DRAV", "Drav", "drav "}) {
    write_all(project / "project.json", std::string("{\"contentStore\": \"") + value + "\"}");
    EXPECT_NE(dynamic_cast<LocalContentStore*>(make_project_content_store(project, "").get()), nullptr) << value;
    EXPECT_NE(dynamic_cast<LocalContentStore*>(make_project_worker_content_store(project, "").get()), nullptr)
        << value;
  }
}

TEST_F(ContentStoreFactoryTest, WorkersGetTheMirrorOfDravProjects) {
  // A manifest that names no store counts as a Drav project, unlike a missing manifest.
  write_all(project / "project.json", "{}");
  const auto store = make_project_worker_content_store(project, "b");
  EXPECT_NE(dynamic_cast<DravMirrorContentStore*>(store.get()), nullptr);
}

TEST_F(ContentStoreFactoryTest, BrokenManifestIsAnError) {
  std::filesystem::create_directories(project / "project.json");  // a folder cannot be read as text
  EXPECT_THROW(make_project_content_store(project, ""), std::runtime_error);
  EXPECT_THROW(make_project_worker_content_store(project, ""), std::runtime_error);
  // Deletes the empty folder so that a real file can take the same path.
  std::filesystem::remove(project / "project.json");
  // A repository path leading out of the project is refused with the same exception type as an
  // unreadable manifest.
  write_all(project / "project.json", R"({"dravRepository": "../elsewhere"})");
  EXPECT_THROW(make_project_content_store(project, ""), std::runtime_error);
}

TEST_F(ContentStoreFactoryTest, EnvironmentBackendIsExact) {
  write_all(project / "project.json", R"({"contentStore": "local"})");
  // The manifest says local, and none of these spellings overrides it. The fixture's destructor
  // undoes the last value set.
  for (const char* value : {"local", "Local", "LOCAL", "Drav", "DRAV", "other"}) {
    ::setenv("NALVO_CONTENT_STORE_BACKEND", value, 1);
    EXPECT_NE(dynamic_cast<LocalContentStore*>(make_content_store_from_environment(project, "").get()), nullptr)
        << value;
  }
}

TEST_F(ContentStoreFactoryTest, DravProjectsShareOneStorePerRepositoryAndBaseUrl) {
  write_all(project / "project.json", R"({"id": "abcdefghijkl"})");
  std::shared_ptr<ContentStore> first = make_project_content_store(project, "a");
  EXPECT_NE(dynamic_cast<DravContentStore*>(first.get()), nullptr);
  // Compares pointers, so this is the same object and not an equal one. Holding first until the
  // reset below also means no later store can reuse its address and blur the inequality checks.
  EXPECT_EQ(make_project_content_store(project, "a"), first);
  const auto other_base = make_project_content_store(project, "b");
  EXPECT_NE(other_base, first);
  EXPECT_NE(make_project_content_store_for_repository(project, project, "a"), first);

  // A package nested in another keeps its own repository and store.
  const std::filesystem::path nested = project / "Nested.nalvoproject";
  write_all(nested / "project.json", R"({"dravRepository": "."})");
  EXPECT_NE(make_project_content_store(nested, "a"), first);

  // A weak pointer watches the store without owning it, so it expires on reset if nothing else,
  // the factory's cache included, holds a strong reference.
  const std::weak_ptr<ContentStore> weak = first;
  first.reset();
  EXPECT_TRUE(weak.expired()) << "the cache never keeps a store alive";
  // Asking again after the expiry must build a new store and not hand back the dead entry as null.
  EXPECT_NE(make_project_content_store(project, "a"), nullptr);
}

}  // namespace
}  // namespace nalvo
