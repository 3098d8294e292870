// Shared stores through drav.h: creating one for a remote and making it the default, the
// per-user listing and the automatic-use switch, refusing a remote whose directory would lie
// outside the base, two repositories of one remote sharing their content, and reading the
// repository configuration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drav_test/temp_dir.h"
#include "storage_test_support.h"

namespace {

using namespace storage_test;
namespace fs = std::filesystem;

// A DravString of length 0 is answered without touching its pointer, so a zeroed record turns into
// an empty string instead of handing a null pointer to the string constructor.
std::string text(const DravString& s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); }

// What one call delivered besides the storage events the shared recorder keeps.
struct Seen {
  std::vector<std::string> created;  // kind 188
  // Set by the info event itself, which lets a test tell an event with an empty list from no event
  // at all.
  bool info = false;                 // kind 189
  bool use_automatically = false;
  // These two and exists grow together in one loop turn, so the same index in each describes one
  // remote.
  std::vector<std::string> urls, paths;
  std::vector<bool> exists;
  std::vector<std::pair<std::string, std::string>> config;  // kind 139
  std::vector<std::pair<std::int32_t, std::string>> errors;

  // user_data is the address that data() made, so the Seen must stay in place until the call has
  // ended. Text is copied into strings, and tests can read it after the event's own memory is
  // gone. The fields have no lock: they are read once the blocking call has returned.
  static void callback(const DravEvent* event, std::uint64_t user_data) {
    auto* seen = reinterpret_cast<Seen*>(user_data);
    const auto& d = event->data;
    switch (event->kind) {
      case DRAV_EVENT_SHARED_STORE_CREATED: seen->created.push_back(text(d.shared_store_created.path)); break;
      case DRAV_EVENT_SHARED_STORE_INFO:
        seen->info = true;
        seen->use_automatically = d.shared_store_info.use_automatically != 0;
        // One index walks three arrays while the length is taken from remote_urls, so paths and
        // exists must be at least that long.
        for (std::uint64_t i = 0; i < d.shared_store_info.remote_urls.len; ++i) {
          seen->urls.push_back(text(d.shared_store_info.remote_urls.ptr[i]));
          seen->paths.push_back(text(d.shared_store_info.paths.ptr[i]));
          seen->exists.push_back(d.shared_store_info.exists.ptr[i] != 0);
        }
        break;
      case DRAV_EVENT_REPOSITORY_CONFIG:
        seen->config.emplace_back(text(d.repository_config.key), text(d.repository_config.value));
        break;
      case DRAV_EVENT_ERROR: seen->errors.emplace_back(d.error.code, text(d.error.message)); break;
      default: break;
    }
  }
  std::uint64_t data() { return reinterpret_cast<std::uint64_t>(this); }
  // Gives the last message, or an empty string when there was none, so it can be streamed into a
  // check that passes too.
  std::string error() const { return errors.empty() ? std::string() : errors.back().second; }
};

// Every test keeps its per-user files in a folder of its own.
class SharedStores : public ::testing::Test {
 protected:
  // The final 1 overwrites a value inherited from the environment, which would otherwise point the
  // test at another per-user folder.
  void SetUp() override { ::setenv("DRAV_GLOBAL_PATH", (dir.path() / "user").c_str(), 1); }
  void TearDown() override { ::unsetenv("DRAV_GLOBAL_PATH"); }

  // Returns the bare status and leaves events in seen, because some callers expect a refusal and
  // want its message.
  std::uint32_t create_store(const std::string& url, const std::string& base, bool make_default, Seen& seen,
                             bool force = false) {
    drav_globals_t globals{};
    globals.offline = 1;
    globals.force = force ? 1 : 0;
    DravSharedStoreCreateArgs args{};
    args.remote_url = str(url);
    args.path = str(base);
    args.make_default = make_default ? 1 : 0;
    return drav_shared_store_create(&globals, &args, seen.data(), &Seen::callback);
  }
  // EXPECT is used because gtest's ASSERT macros work only in functions returning void. After a
  // failed call the Seen still goes back, with info false unless the event had arrived.
  Seen info() {
    Seen seen;
    drav_globals_t globals{};
    EXPECT_EQ(drav_shared_store_info(&globals, nullptr, seen.data(), &Seen::callback), 0u) << seen.error();
    return seen;
  }
  // Its events are dropped; the effect of the switch is read back through info().
  std::uint32_t set_automatic(bool enabled) {
    Seen seen;
    drav_globals_t globals{};
    DravSharedStoreSetUseAutomaticallyArgs args{};
    args.enabled = enabled ? 1 : 0;
    return drav_shared_store_set_use_automatically(&globals, &args, seen.data(), &Seen::callback);
  }

  // As a member it exists before SetUp takes its path and outlives TearDown. gtest builds a new
  // fixture object for each test.
  drav_test::TempDir dir{"drav-shared-store"};
};

TEST_F(SharedStores, CreateListAndSwitchAutomaticUse) {
  const std::string base = (dir.path() / "stores").string();
  const fs::path store = dir.path() / "stores" / "example.test_7000_team" / "shared_store";
  Seen created;
  ASSERT_EQ(create_store("grpc://example.test:7000/team/", base, true, created), 0u) << created.error();
  EXPECT_EQ(created.created, (std::vector<std::string>{store.string()}));
  std::ifstream config(store / "global.toml");
  const std::string stored((std::istreambuf_iterator<char>(config)), {});
  // The store names its remote on its first line.
  EXPECT_EQ(stored.rfind("remote_url = ", 0), 0u) << stored;
  // The stored value keeps the scheme, unlike the listing below, which shows
  // example.test:7000/team.
  EXPECT_NE(stored.find("grpc://example.test:7000/team"), std::string::npos) << stored;

  Seen listed = info();
  ASSERT_TRUE(listed.info);
  // Making a store the default does not turn automatic use on; that needs the separate switch.
  EXPECT_FALSE(listed.use_automatically);
  EXPECT_EQ(listed.urls, (std::vector<std::string>{"example.test:7000/team"}));
  EXPECT_EQ(listed.paths, (std::vector<std::string>{store.string()}));
  EXPECT_EQ(listed.exists, (std::vector<bool>{true}));

  // A second create finds the store; only the force flag replaces it.
  Seen again;
  // This URL has no slash at its end, while the first create had one. Both spellings must lead to
  // the same directory for the store to be found.
  EXPECT_EQ(create_store("grpc://example.test:7000/team", base, false, again), 1u);
  EXPECT_EQ(again.error(), "Found existing shared store at " + store.string());
  Seen forced;
  // Neither repeat asks to become the default, so the one entry counted at the end goes back to
  // the first create.
  EXPECT_EQ(create_store("grpc://example.test:7000/team", base, false, forced, true), 0u) << forced.error();

  ASSERT_EQ(set_automatic(true), 0u);
  EXPECT_TRUE(info().use_automatically);
  ASSERT_EQ(set_automatic(false), 0u);
  EXPECT_FALSE(info().use_automatically);
  EXPECT_EQ(info().urls.size(), 1u);  // the defaults survive the switch
}

// A remote whose directory name is empty, "." or ".." would put the store beside or above the
// base, where the force flag would remove whatever is there.
TEST_F(SharedStores, RemotesOutsideTheBaseAreRefused) {
  const fs::path base = dir.path() / "stores" / "inner";
  fs::create_directories(base);
  // With the base at stores/inner, the remote ".." would give stores/inner/../shared_store, which
  // is stores/shared_store. The file sits exactly there, so a forced create that escaped the base
  // would remove it.
  const fs::path bystander = dir.path() / "stores" / "shared_store" / "keep.txt";
  fs::create_directories(bystander.parent_path());
  std::ofstream(bystander) << "precious";
  for (const std::string url : {"grpc://..", "grpc://.", "", "/"}) {
    Seen seen;
    // Force and make_default are both on: force would permit a replacement, and make_default would
    // leave an entry for the listing check after the loop.
    EXPECT_EQ(create_store(url, base.string(), true, seen, true), 1u) << url;
    ASSERT_EQ(seen.errors.size(), 1u) << url;
    EXPECT_EQ(seen.errors[0].first, 1) << url << ": " << seen.errors[0].second;
    EXPECT_TRUE(seen.created.empty()) << url;
  }
  EXPECT_TRUE(fs::exists(bystander));
  EXPECT_TRUE(info().urls.empty());
}

// store_base is the folder above the remote's own directory, not the store itself. The EXPECT
// reports the message here, and the returned status lets callers stop with ASSERT.
std::uint32_t create_repository(const fs::path& path, const std::string& url, const std::string& store_base) {
  Seen seen;
  // A DravString is a pointer and a length, so the path is kept in a named string that lives until
  // the call has returned.
  const std::string where = path.string();
  drav_globals_t globals{};
  globals.repository_path = str(where);
  globals.offline = 1;
  DravRepositoryCreateArgs args{};
  args.repository_url = str(url);
  args.use_shared_store = 1;
  args.shared_store_path = str(store_base);
  const std::uint32_t status = drav_repository_create(&globals, &args, seen.data(), &Seen::callback);
  EXPECT_EQ(status, 0u) << seen.error();
  return status;
}

// The caller must close the handle. A failed open is reported but still reaches the return, which
// is why callers compare the result with 0 before using it.
std::uint64_t open_repository(const fs::path& path) {
  Recorder r;
  const std::string where = path.string();
  drav_globals_t globals{};
  DravStorageOpenArgs args{};
  args.repository_path = str(where);
  EXPECT_EQ(drav_storage_open(&globals, &args, r.data(), &Recorder::callback), 0u) << r.error();
  return r.handle();
}

// Two working copies of one remote, both using the shared store: what one stores, the other
// reads, and neither keeps stores of its own.
TEST_F(SharedStores, RepositoriesOfOneRemoteShareContent) {
  const std::string base = (dir.path() / "stores").string();
  // Both creates name the same store base and both must succeed, so a store already in place is
  // accepted here, while drav_shared_store_create refuses one unless forced.
  ASSERT_EQ(create_repository(dir.path() / "first", "grpc://example.test:7000/game", base), 0u);
  ASSERT_EQ(create_repository(dir.path() / "second", "grpc://example.test:7000/game", base), 0u);
  // The repository's remote is the server part of its URL.
  const fs::path store = dir.path() / "stores" / "example.test_7000" / "shared_store";
  EXPECT_TRUE(fs::is_directory(store));
  EXPECT_TRUE(fs::exists(store / "global.toml"));

  // Both handles are open before anything is stored, and there is no flush or close between the
  // put and the get. The second handle must therefore see new content at once.
  const std::uint64_t first = open_repository(dir.path() / "first");
  const std::uint64_t second = open_repository(dir.path() / "second");
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  const auto bytes = content(9000, 77);
  Recorder put;
  DravStoragePutItem item{};
  item.id = 1;
  item.partition = partition(4);
  item.data = bytes.data();
  item.data_len = bytes.size();
  DravStoragePutArgs put_args{};
  put_args.handle.handle_id = first;
  put_args.items = DravStoragePutItemArray{&item, 1};
  drav_globals_t globals{};
  ASSERT_EQ(drav_storage_put(&globals, &put_args, put.data(), &Recorder::callback), 0u) << put.error();
  const auto address = put.of(DRAV_EVENT_STORAGE_PUT).at(0).address;

  Recorder got;
  DravStorageGetItem get{};
  get.id = 1;
  get.partition = partition(4);
  // The qualified name is needed because the local variable address hides the function of that
  // name.
  get.address = storage_test::address(address);
  DravStorageGetArgs get_args{};
  get_args.handle.handle_id = second;
  get_args.items = DravStorageGetItemArray{&get, 1};
  ASSERT_EQ(drav_storage_get(&globals, &get_args, got.data(), &Recorder::callback), 0u) << got.error();
  const auto chunks = got.of(DRAV_EVENT_STORAGE_GET_DATA);
  // get.streaming stays 0, so the 9000 bytes must arrive whole in a single data event.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].data, bytes);
  EXPECT_EQ(close_handle(first), 0u);
  EXPECT_EQ(close_handle(second), 0u);
  // Looked at after both handles are closed, so stores written as late as the close would show up
  // too.
  for (const char* name : {"first", "second"}) {
    EXPECT_FALSE(fs::exists(dir.path() / name / ".drav" / "mutable")) << name;
  }
}

// A repository configured for a shared store that is missing does not open silently on stores
// of its own.
TEST_F(SharedStores, MissingSharedStoreFailsTheOpen) {
  const std::string base = (dir.path() / "stores").string();
  ASSERT_EQ(create_repository(dir.path() / "game", "grpc://example.test:7000/game", base), 0u);
  // The repository lies in "game", beside this folder, so its configuration survives and still
  // asks for the shared store.
  fs::remove_all(dir.path() / "stores");
  Recorder r;
  const std::string where = (dir.path() / "game").string();
  drav_globals_t globals{};
  DravStorageOpenArgs args{};
  args.repository_path = str(where);
  EXPECT_EQ(drav_storage_open(&globals, &args, r.data(), &Recorder::callback), 1u);
  EXPECT_NE(r.error().find("A shared store was supposed to exist at"), std::string::npos) << r.error();
  EXPECT_TRUE(r.of(DRAV_EVENT_STORAGE_OPEN).empty());
}

TEST_F(SharedStores, RepositoryConfigValues) {
  const fs::path repo = dir.path() / "game";
  ASSERT_EQ(create_repository(repo, "grpc://example.test:7000/game", (dir.path() / "stores").string()), 0u);
  struct Case {
    std::string key;
    std::uint32_t status;
    std::string value_or_error;
  };
  // The rows share one repository and differ by key alone. remote_url comes back without "/game",
  // identity is a known key whose value is empty and so succeeds, and "Remote_url" shows that case
  // matters.
  const std::vector<Case> cases = {
      {"remote_url", 0, "grpc://example.test:7000"},
      {"identity", 0, ""},
      {"store", 1, "Invalid repository path"},
      {"Remote_url", 1, "Invalid repository path"},
      {"", 1, "Invalid repository path"},
  };
  const std::string where = repo.string();
  for (const Case& c : cases) {
    Seen seen;
    drav_globals_t globals{};
    globals.repository_path = str(where);
    DravRepositoryConfigGetArgs args{};
    args.key = str(c.key);
    EXPECT_EQ(drav_repository_config_get(&globals, &args, seen.data(), &Seen::callback), c.status) << c.key;
    if (c.status == 0) {
      EXPECT_EQ(seen.config, (std::vector<std::pair<std::string, std::string>>{{c.key, c.value_or_error}})) << c.key;
    } else {
      ASSERT_EQ(seen.errors.size(), 1u) << c.key;
      EXPECT_EQ(seen.errors[0], (std::pair<std::int32_t, std::string>{-1, c.value_or_error})) << c.key;
      EXPECT_TRUE(seen.config.empty()) << c.key;
    }
  }
  // The file is read afresh by every call.
  const fs::path file = repo / ".drav" / "config.toml";
  std::ifstream in(file);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  in.close();
  const std::string old_url = "grpc://example.test:7000";
  // Must hold before the replace: with the text missing, find gives npos and replace would throw.
  ASSERT_NE(stored.find(old_url), std::string::npos) << stored;
  stored.replace(stored.find(old_url), old_url.size(), "grpc://elsewhere.test:7001");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next call reads it.
  std::ofstream(file, std::ios::trunc) << stored;
  Seen seen;
  drav_globals_t globals{};
  globals.repository_path = str(where);
  DravRepositoryConfigGetArgs args{};
  const std::string key = "remote_url";
  args.key = str(key);
  EXPECT_EQ(drav_repository_config_get(&globals, &args, seen.data(), &Seen::callback), 0u) << seen.error();
  EXPECT_EQ(seen.config, (std::vector<std::pair<std::string, std::string>>{{key, "grpc://elsewhere.test:7001"}}));
}

}  // namespace
