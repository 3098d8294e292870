// The library binding: the globals record built per checkout, the events the callback keeps,
// and the failure text of a call.
#include <gtest/gtest.h>

#include <cstring>

#include "../../src/workspace/drav_binding.h"
#include "workspace_test_support.h"

namespace {

using namespace nalvo::workspace_detail;
using namespace workspace_test;
namespace fs = std::filesystem;

DravString text(const char* s) { return DravString{s, std::strlen(s)}; }

void fill(std::uint8_t* hash, std::uint8_t value) { std::memset(hash, value, 32); }

std::string repeated(const char* pair) {
  std::string out;
  for (int i = 0; i < 32; ++i) out += pair;
  return out;
}

struct Sent {
  DravWorkspaceState state;
  void send(const DravEvent& event) { drav_workspace_callback(&event, state.user_data()); }
};

TEST(DravBinding, GlobalsFollowTheCheckoutsConfiguredRemote) {
  drav_test::TempDir dir{"vesk-binding"};
  const fs::path checkout = dir.path() / "a" / ".." / "checkout";
  drav_globals_t g = drav_globals_for(checkout, "");
  EXPECT_EQ(std::string(g.repository_path.ptr, g.repository_path.len), (dir.path() / "checkout").string());
  EXPECT_EQ(g.offline, 1);
  EXPECT_EQ(g.local, 1);
  EXPECT_EQ(g.remote, 0);
  EXPECT_EQ(g.content_cache, 1);
  EXPECT_EQ(g.client_id.len, 0u);
  const struct {
    std::string config;
    bool offline;
  } cases[] = {{"remote_url = \"grpc://x\"\n", false}, {"remote_url = \"\"\n", true}, {"remote_url = grpc\n", true},
               {"other = 1\n", true}};
  for (const auto& c : cases) {
    write_all(dir.path() / "checkout" / ".drav" / "config.toml", c.config);
    EXPECT_EQ(drav_globals_for(checkout, "").offline, c.offline ? 1 : 0) << c.config;
  }
  EXPECT_EQ(drav_globals_for(dir.path() / "none", "grpc://given").offline, 0);
  const drav_globals_t r = drav_remote_globals_for(dir.path() / "none", "");
  EXPECT_EQ(r.offline + r.local, 0);
  EXPECT_EQ(r.remote, 1);
}

TEST(DravBinding, FailuresNameTheCall) {
  DravWorkspaceState state;
  EXPECT_NO_THROW(require_drav_success("drav_branch_list", 0, state));
  EXPECT_EQ(error_of([&] { require_drav_success("drav_branch_list", 1, state); }), "drav_branch_list failed");
  state.status = 1;
  EXPECT_EQ(error_of([&] { require_drav_success("drav_branch_list", 0, state); }), "drav_branch_list failed");
  Sent sent;
  DravEvent e{};
  e.kind = DRAV_EVENT_ERROR;
  e.data.error.message = text("first");
  sent.send(e);
  e.data.error.message = text("second");
  sent.send(e);
  EXPECT_EQ(error_of([&] { require_drav_success("drav_branch_list", 1, sent.state); }), "drav_branch_list: second");
}

TEST(DravBinding, TheCallbackKeepsWhatThePlayerUses) {
  Sent s;
  DravEvent e{};
  e.kind = DRAV_EVENT_METADATA;
  const struct {
    const char* key;
    std::uint32_t type;
    std::uint64_t number;
    const char* string;
    const char* expected;
  } metadata[] = {{"b0", DRAV_METADATA_VALUE_BOOL, 0, nullptr, "false"},
                  {"b1", DRAV_METADATA_VALUE_BOOL, 1, nullptr, "true"},
                  {"n", DRAV_METADATA_VALUE_U64, 18446744073709551615ull, nullptr, "18446744073709551615"},
                  {"s", DRAV_METADATA_VALUE_STRING, 0, "text", "text"},
                  {"h", DRAV_METADATA_VALUE_HASH, 0, nullptr, ""}};
  for (const auto& m : metadata) {
    e.data = {};
    e.data.metadata.key = text(m.key);
    e.data.metadata.value_type = m.type;
    if (m.type == DRAV_METADATA_VALUE_BOOL) e.data.metadata.value.boolean = static_cast<std::uint8_t>(m.number);
    if (m.type == DRAV_METADATA_VALUE_U64) e.data.metadata.value.u64 = m.number;
    if (m.string) e.data.metadata.value.string = text(m.string);
    s.send(e);
    EXPECT_EQ(s.state.metadata.at(m.key), m.expected) << m.key;
  }

  e = {};
  e.kind = DRAV_EVENT_BRANCH_LIST_ENTRY;
  e.data.branch_list_entry.name = text("feature");
  e.data.branch_list_entry.category = text("nalvo-workspace");
  e.data.branch_list_entry.creator = text("ann");
  e.data.branch_list_entry.archived = 1;
  s.send(e);
  ASSERT_EQ(s.state.branches.size(), 1u);
  EXPECT_EQ(s.state.branches[0].head_key, "");  // all-zero head
  EXPECT_EQ(s.state.branches[0].created_at, "0");
  EXPECT_EQ(s.state.branches[0].updated_at, "0");
  EXPECT_TRUE(s.state.branches[0].archived);
  EXPECT_EQ(s.state.branch_categories.at("feature"), "nalvo-workspace");

  const struct {
    std::uint32_t kind;
    std::uint32_t code;
    const char* change;
    bool conflict;
  } changes[] = {{DRAV_EVENT_BRANCH_DIFF_CHANGE, 1, "add", false},
                 {DRAV_EVENT_BRANCH_DIFF_CONFLICT, 3, "move", true},
                 {DRAV_EVENT_BRANCH_MERGE_INTO_CHANGE, 9, "modify", false}};
  for (const auto& c : changes) {
    e = {};
    e.kind = c.kind;
    if (c.kind == DRAV_EVENT_BRANCH_DIFF_CHANGE) {
      e.data.branch_diff_node.action = c.code;
      e.data.branch_diff_node.path = text("p");
    } else if (c.kind == DRAV_EVENT_BRANCH_DIFF_CONFLICT) {
      e.data.branch_diff_conflict.first.action = c.code;
      e.data.branch_diff_conflict.first.path = text("p");
    } else {
      e.data.merge_into_change.action = c.code;
      e.data.merge_into_change.path = text("p");
    }
    s.send(e);
    EXPECT_EQ(s.state.diff_entries.back().change, c.change);
    EXPECT_EQ(s.state.diff_entries.back().conflict, c.conflict);
  }

  e = {};
  e.kind = DRAV_EVENT_FILE_INFO;
  e.data.file_info.path = text("a.txt");
  e.data.file_info.is_file = 1;
  s.send(e);  // zero hash: ignored
  fill(e.data.file_info.hash, 0xab);
  e.data.file_info.size = 7;
  s.send(e);
  e = {};
  e.kind = DRAV_EVENT_NODE_DUMP;
  e.data.node_dump.path = text("b.txt");
  e.data.node_dump.info = text("addr short");
  s.send(e);  // fewer than 64 characters: ignored
  const std::string info = "addr " + std::string(64, 'c') + " more";
  e.data.node_dump.info = DravString{info.data(), info.size()};
  s.send(e);
  ASSERT_EQ(s.state.file_identities.size(), 2u);
  EXPECT_EQ(s.state.file_identities[0].hash, repeated("ab"));
  EXPECT_EQ(s.state.file_identities[0].value, 7u);
  EXPECT_EQ(s.state.file_identities[1].hash, std::string(64, 'c'));

  e = {};
  e.kind = DRAV_EVENT_STATUS_REVISION;
  fill(e.data.status_revision.revision, 1);
  e.data.status_revision.revision_number = 4;
  s.send(e);
  EXPECT_EQ(s.state.revision_id, repeated("01"));
  EXPECT_EQ(s.state.remote_revision_id, "");
  EXPECT_EQ(s.state.revision_number, 4u);

  e = {};
  e.kind = DRAV_EVENT_REVISION_HISTORY_ENTRY;
  fill(e.data.history_entry.revision, 2);
  e.data.history_entry.revision_number = 9;
  fill(e.data.history_entry.parent_self, 1);
  s.send(e);
  ASSERT_EQ(s.state.revisions.size(), 1u);
  EXPECT_EQ(s.state.revisions[0].revision_number, 9u);
  EXPECT_EQ(s.state.revisions[0].other_parent_revision_id, "");
  EXPECT_EQ(s.state.revisions[0].parent_revision_id.size(), 64u);

  for (std::uint32_t kind : {DRAV_EVENT_REVISION_INFO_DELTA, DRAV_EVENT_REVISION_INFO_DELTA}) {
    e = {};
    e.kind = kind;
    s.send(e);
  }
  EXPECT_EQ(s.state.delta_count, 2u);
  e = {};
  e.kind = DRAV_EVENT_STATUS_FILE;
  s.send(e);  // empty path: not kept
  e.data.status_file.path = text("x");
  s.send(e);
  EXPECT_EQ(s.state.paths, std::vector<std::string>{"x"});
  e = {};
  e.kind = DRAV_EVENT_LOG;
  s.send(e);
  drav_workspace_callback(nullptr, s.state.user_data());
  drav_workspace_callback(&e, 0);
}

TEST(DravBinding, ArraysAndPushesWithoutARemote) {
  std::vector<drav_string_t> storage;
  const DravStringArray empty = drav_string_array_view({}, storage);
  EXPECT_EQ(empty.ptr, nullptr);
  EXPECT_EQ(empty.len, 0u);
  const std::vector<std::string> texts{"a", "", "bc"};
  const DravStringArray array = drav_string_array_view(texts, storage);
  ASSERT_EQ(array.len, 3u);
  EXPECT_EQ(array.ptr[1].ptr, nullptr);
  EXPECT_EQ(std::string(array.ptr[2].ptr, array.ptr[2].len), "bc");
  // No remote URL: nothing to push to, and nothing is called.
  EXPECT_NO_THROW(push_drav_branch("/nonexistent/checkout", "main", "", true));
  EXPECT_NO_THROW(push_drav_branch("/nonexistent/checkout", "", "grpc://x", true));
}

}  // namespace
