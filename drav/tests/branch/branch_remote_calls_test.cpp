// The branch calls through drav.h against a gRPC remote: protection and metadata changes go
// through the server's compare-and-swap, starting from the local record of a branch the server
// holds no record for; the list has a server section; an archive whose server deletion fails
// reports it and still succeeds.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../support/remote_fixture.h"

// LeakSanitizer's runtime finds this hook by its name, hence the C linkage, the default visibility
// and the attribute that keeps it although nothing here calls it. Each line of the string is one
// pattern: leaks with a matching library in their allocation stack are not reported.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libcares.so\n";
}

namespace {

using namespace remote_fixture;
namespace fs = std::filesystem;

// Turns the events of a call into plain values a test can compare after the call returns. Nothing
// is reset between calls, so a recorder passed to several calls gathers the events of all of them.
struct BranchRecorder {
  std::mutex mu;
  std::vector<std::uint32_t> kinds;
  std::vector<std::string> sections, names, errors;
  std::map<std::string, std::string> metadata;  // key -> text, number or "#<tag>"

  // user_data is the recorder's own address, as made by data(), so the recorder must outlive the
  // call. The lock guards the lists should events arrive on another thread. Log events are dropped
  // before anything is recorded.
  static void callback(const DravEvent* event, std::uint64_t user_data) {
    auto* self = reinterpret_cast<BranchRecorder*>(user_data);
    std::lock_guard lock(self->mu);
    if (event->kind == DRAV_EVENT_LOG) return;
    self->kinds.push_back(event->kind);
    const auto& d = event->data;
    switch (event->kind) {
      case DRAV_EVENT_BRANCH_LIST_BEGIN: self->sections.push_back("begin " + std::to_string(d.branch_list_begin.location)); break;
      // Location and count go into one string: "end 0 3" closes the section of location 0 after
      // three entries.
      case DRAV_EVENT_BRANCH_LIST_END:
        self->sections.push_back("end " + std::to_string(d.branch_list_end.location) + " " +
                                 std::to_string(d.branch_list_end.count));
        break;
      case DRAV_EVENT_BRANCH_LIST_ENTRY: self->names.push_back(text(d.branch_list_entry.name)); break;
      case DRAV_EVENT_BRANCH_PROTECTED: self->names.push_back("protected " + text(d.branch_name.name)); break;
      case DRAV_EVENT_BRANCH_UNPROTECTED: self->names.push_back("unprotected " + text(d.branch_name.name)); break;
      case DRAV_EVENT_BRANCH_DELETED: self->names.push_back("deleted " + text(d.branch_name.name)); break;
      case DRAV_EVENT_METADATA: {
        const auto& m = d.metadata;
        // The tag is the fallback for types not told apart below; a string, a number or a boolean
        // replaces it with its value, so the number 42 is recorded as "42".
        std::string value = "#" + std::to_string(m.value_type);
        if (m.value_type == DRAV_METADATA_VALUE_STRING) value = text(m.value.string);
        if (m.value_type == DRAV_METADATA_VALUE_U64) value = std::to_string(m.value.u64);
        if (m.value_type == DRAV_METADATA_VALUE_BOOL) value = m.value.boolean ? "true" : "false";
        // A later event for the same key replaces the earlier value.
        self->metadata[text(m.key)] = value;
        break;
      }
      case DRAV_EVENT_ERROR: self->errors.push_back(text(d.error.message)); break;
      default: break;
    }
  }
  std::uint64_t data() { return reinterpret_cast<std::uint64_t>(this); }
  // Gives an empty string when no error came, so it can be streamed into any assertion message.
  std::string error() { return errors.empty() ? std::string() : errors.front(); }
};

// The signed-in user is the one the fixture names as its identity; the two must stay the same.
struct World {
  Remote remote;
  World() { remote.sign_in("u-alice", "alice"); }
};
World& world() {
  return drav_test::kept_for_program<World>();
}

// Gives each test its own repository with one revision, on a remote reached through world().
class BranchRemoteCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    world();
    // Counts the fixtures set up in this process. The same number ends the directory and the URL,
    // branches1 then branches2, so tests on the shared remote do not meet in one repository.
    static int made = 0;
    tree = world().remote.dir.path() / ("branches" + std::to_string(++made));
    fs::create_directories(tree);
    path = tree.string();
    url = world().remote.url() + "/branches" + std::to_string(made);
    BranchRecorder r;
    // Offline for all three setup calls: creation, staging and commit. The tests then work online
    // on a repository whose branches start with local records only.
    drav_globals_t g = globals(true);
    DravRepositoryCreateArgs args{};
    args.repository_url = str(url);
    ASSERT_EQ(drav_repository_create(&g, &args, r.data(), &BranchRecorder::callback), 0u) << r.error();
    // A first revision, committed without the server.
    std::ofstream(tree / "a.txt") << "alpha";
    const std::string root = path;
    // A DravString is a pointer and a length, so the text and this vector stay in named variables
    // until the call has returned.
    std::vector<DravString> paths = {str(root)};
    DravFileStageArgs stage{};
    stage.paths = DravStringArray{paths.data(), paths.size()};
    stage.scan = 1;
    ASSERT_EQ(drav_file_stage(&g, &stage, r.data(), &BranchRecorder::callback), 0u) << r.error();
    const std::string message = "first";
    DravRevisionCommitArgs commit{};
    commit.message = str(message);
    ASSERT_EQ(drav_revision_commit(&g, &commit, r.data(), &BranchRecorder::callback), 0u) << r.error();
  }
  // Online unless asked otherwise. The struct is built anew for each call, so a flag a test sets
  // on its copy does not reach the helpers.
  drav_globals_t globals(bool offline = false) {
    drav_globals_t g{};
    g.repository_path = str(path);
    g.identity = str(identity);
    g.offline = offline ? 1 : 0;
    return g;
  }
  std::uint32_t create(BranchRecorder& r, const std::string& name) {
    drav_globals_t g = globals();
    DravBranchCreateArgs args{};
    args.branch = str(name);
    return drav_branch_create(&g, &args, r.data(), &BranchRecorder::callback);
  }
  // Protecting and unprotecting are separate calls with separate argument types; the flag picks
  // one.
  std::uint32_t protect(BranchRecorder& r, const std::string& name, bool on) {
    drav_globals_t g = globals();
    if (on) {
      DravBranchProtectArgs args{};
      args.branch = str(name);
      return drav_branch_protect(&g, &args, r.data(), &BranchRecorder::callback);
    }
    DravBranchUnprotectArgs args{};
    args.branch = str(name);
    return drav_branch_unprotect(&g, &args, r.data(), &BranchRecorder::callback);
  }
  // Reads through a new recorder, so the map holds just what this call reported. The check is
  // EXPECT because ASSERT returns without a value and cannot be used in a function that returns
  // one.
  std::map<std::string, std::string> metadata(const std::string& name) {
    BranchRecorder r;
    drav_globals_t g = globals();
    DravBranchMetadataGetArgs args{};
    args.branch = str(name);
    EXPECT_EQ(drav_branch_metadata_get(&g, &args, r.data(), &BranchRecorder::callback), 0u) << r.error();
    return r.metadata;
  }

  fs::path tree;
  std::string path, url;
  const std::string identity = "u-alice";
};

TEST_F(BranchRemoteCalls, ProtectionAndMetadataGoThroughTheServer) {
  BranchRecorder made;
  ASSERT_EQ(create(made, "feature/x"), 0u) << made.error();

  BranchRecorder guarded;
  ASSERT_EQ(protect(guarded, "feature/x", true), 0u) << guarded.error();
  // Comparing the whole list also proves that no second branch event was sent.
  EXPECT_EQ(guarded.names, std::vector<std::string>{"protected feature/x"});
  // The server now holds the whole record, the local fields included.
  auto now = metadata("feature/x");
  // A key that was not reported reads as an empty string through the map's operator, so the
  // comparison fails rather than the lookup.
  EXPECT_EQ(now["protect"], "true");
  EXPECT_EQ(now["name"], "feature/x");

  // Typed values set and cleared; built-in keys stay.
  const std::string branch = "feature/x", key = "build", value = "+42";
  std::vector<DravString> keys = {str(key)}, values = {str(value)};
  // Keys, values and formats are parallel arrays, one entry of each here. The numeric format makes
  // the text "+42" a number, which comes back as "42" without its sign.
  DravMetadataType formats[] = {DRAV_METADATA_TYPE_NUMERIC};
  DravBranchMetadataSetArgs set{};
  set.branch = str(branch);
  set.keys = {keys.data(), keys.size()};
  set.values = {values.data(), values.size()};
  set.formats = {formats, 1};
  BranchRecorder written;
  drav_globals_t g = globals();
  ASSERT_EQ(drav_branch_metadata_set(&g, &set, written.data(), &BranchRecorder::callback), 0u) << written.error();
  // The set call reports the value itself; the next line reads it again with a separate call.
  EXPECT_EQ(written.metadata["build"], "42");
  EXPECT_EQ(metadata("feature/x")["build"], "42");

  // No keys are named: the call removes "build" and leaves "protect" and "name".
  DravBranchMetadataClearArgs clear{};
  clear.branch = str(branch);
  BranchRecorder cleared;
  ASSERT_EQ(drav_branch_metadata_clear(&g, &clear, cleared.data(), &BranchRecorder::callback), 0u) << cleared.error();
  now = metadata("feature/x");
  // Uses count because indexing the map would insert the missing key.
  EXPECT_EQ(now.count("build"), 0u);
  EXPECT_EQ(now["protect"], "true");
  EXPECT_EQ(now["name"], "feature/x");

  BranchRecorder freed;
  ASSERT_EQ(protect(freed, "feature/x", false), 0u) << freed.error();
  EXPECT_EQ(freed.names, std::vector<std::string>{"unprotected feature/x"});
  // Unprotecting keeps the key and turns its value to false.
  EXPECT_EQ(metadata("feature/x")["protect"], "false");
}

TEST_F(BranchRemoteCalls, ListHasAServerSectionAndAFailedServerDeleteIsReported) {
  BranchRecorder made;
  ASSERT_EQ(create(made, "old"), 0u) << made.error();
  ASSERT_EQ(create(made, "new"), 0u) << made.error();

  BranchRecorder listed;
  drav_globals_t g = globals();
  DravBranchListArgs list{};
  ASSERT_EQ(drav_branch_list(&g, &list, listed.data(), &BranchRecorder::callback), 0u) << listed.error();
  // The branches were never pushed: the server's section is empty.
  EXPECT_EQ(listed.sections, (std::vector<std::string>{"begin 0", "end 0 3", "begin 1", "end 1 0"}));

  // The server holds no such branch, so its deletion fails: reported, and the local archive
  // stands.
  const std::string name = "old";
  DravBranchArchiveArgs archive{};
  archive.branch = str(name);
  BranchRecorder archived;
  // Success is expected even though an error event arrives, so the return value alone does not
  // tell that the server refused.
  EXPECT_EQ(drav_branch_archive(&g, &archive, archived.data(), &BranchRecorder::callback), 0u);
  EXPECT_EQ(archived.names, std::vector<std::string>{"deleted old"});
  // The server's kind is kept, with its own text.
  EXPECT_EQ(archived.errors, std::vector<std::string>{"Not found"});

  // Under `local` nothing asks the server.
  BranchRecorder local;
  g.local = 1;
  ASSERT_EQ(drav_branch_list(&g, &list, local.data(), &BranchRecorder::callback), 0u) << local.error();
  // Two remain of the three because "old" was archived, and no section of location 1 is opened at
  // all, not even an empty one.
  EXPECT_EQ(local.sections, (std::vector<std::string>{"begin 0", "end 0 2"}));
}

}  // namespace
