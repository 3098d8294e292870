// Workspace records, ids and labels, the workspaces index as written and read back, and the
// flat readers that every index file of the project goes through.
#include <gtest/gtest.h>

#include "../../src/workspace/flat_json.h"
#include "../../src/workspace/workspace_files.h"
#include "../../src/workspace/workspace_index_lock.h"
#include "nalvo/workspace/project_workspace.h"
#include "nalvo/workspace/workspace_listing.h"
#include "workspace_test_support.h"

namespace {

using namespace nalvo;
using namespace workspace_test;
namespace fs = std::filesystem;

// parent_id and base_scene hold the same values that the reader fills in for missing keys, so a
// test that must tell a stored parent from a defaulted one has to set its own, as the key-name
// test below does.
ProjectWorkspace workspace(const std::string& id, const std::string& name) {
  ProjectWorkspace w;
  w.id = id;
  w.name = name;
  w.parent_id = "main";
  w.base_scene = "Scenes/Main.usda";
  return w;
}

// Letters are lower-cased, each run of other characters becomes one dash, dashes at the ends are
// dropped, the result is cut to 63 characters, and an empty result falls back to "workspace".
TEST(WorkspaceIds, NormalizeTable) {
  const std::string hundred(100, 'a');
  const std::string sixty_two(62, 'b');
  // The non-ASCII row counts bytes outside ASCII as separators, so a two-byte letter still gives
  // one dash. Its literal is split because the hex escape would otherwise take in the "c" of
  // "code". In the " more" row, 62 letters plus a dash fill the 63 characters, and the dash left
  // at the end by the cut is dropped.
  const struct {
    std::string in, out;
  } cases[] = {
      {"  My Cool Workspace!!  ", "my-cool-workspace"},
      {"---", "workspace"},
      {"", "workspace"},
      {"\xC3\x9Cn\xC3\xAF" "code", "n-code"},
      {hundred, std::string(63, 'a')},
      {sixty_two + " more", sixty_two},
      {"Feature_2", "feature-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_workspace_id(c.in), c.out) << c.in;
}

// Validity is wider than what normalization produces: "x_Y-1" passes although capitals and
// underscores never survive normalizing. "main" is a valid id here; the index reader and writer
// are what leave it out.
TEST(WorkspaceIds, ValidityTable) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {{"", false}, {std::string(64, 'a'), false}, {std::string(63, 'a'), true}, {"_x", false},
               {"x_Y-1", true}, {"-x", false}, {"a/b", false}, {"..", false}, {"main", true}};
  for (const auto& c : cases) EXPECT_EQ(is_valid_workspace_id(c.id), c.valid) << c.id;
}

// Names collide by their normalized form, so "My Work" and "my-work" clash. Ids that differ just
// by a numeric suffix give ordinals, while unrelated ids are appended in brackets. An empty name
// shows the id, or "Main" for main.
TEST(WorkspaceLabels, CollidingNamesGetOrdinalsOrIds) {
  EXPECT_EQ(project_workspace_display_names({workspace("feature", "Feature"), workspace("feature-2", "Feature")}),
            (std::vector<std::string>{"Feature 1", "Feature 2"}));
  EXPECT_EQ(project_workspace_display_names({workspace("alpha", "Design"), workspace("beta", "Design")}),
            (std::vector<std::string>{"Design (alpha)", "Design (beta)"}));
  EXPECT_EQ(project_workspace_display_names({workspace("a", "My Work"), workspace("b", "my-work")}),
            (std::vector<std::string>{"My Work (a)", "my-work (b)"}));
  EXPECT_EQ(project_workspace_display_names({workspace("main", ""), workspace("x", "")}),
            (std::vector<std::string>{"Main", "x"}));
}

TEST(WorkspacesIndex, WritesTheFixedLayoutAndSkipsMain) {
  LocalProject project;
  write_workspaces_without_main(project.root, {workspace("main", "Main")});
  // The comparison is byte for byte, so a change in key order or spacing fails here. An empty list
  // leaves a blank line between the brackets.
  EXPECT_EQ(read_all(project_workspaces_index_path(project.root)),
            "{\n  \"version\": 1,\n  \"default\": \"main\",\n  \"workspaces\": [\n\n  ]\n}\n");
  ProjectWorkspace w = workspace("one", "Say \"hi\"");
  w.head_key = std::string(64, 'a');
  w.archived = true;
  w.created_at = "1";
  w.updated_at = "2";
  w.author = "ann";
  write_workspaces_without_main(project.root, {w});
  EXPECT_EQ(read_all(project_workspaces_index_path(project.root)),
            "{\n  \"version\": 1,\n  \"default\": \"main\",\n  \"workspaces\": [\n"
            "    {\"id\":\"one\",\"name\":\"Say \\\"hi\\\"\",\"parentId\":\"main\",\"baseScene\":\"Scenes/Main.usda\","
            "\"headKey\":\"" + std::string(64, 'a') + "\",\"archived\":true,\"createdAt\":\"1\",\"updatedAt\":\"2\","
            "\"author\":\"ann\"}\n  ]\n}\n");
  const auto back = read_workspaces_without_main(project.root);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].name, "Say \"hi\"");
  EXPECT_TRUE(back[0].archived);
}

// Names and other texts holding quotes, backslashes, braces, brackets and line feeds survive
// a write and a read, and never hide the records after them.
TEST(WorkspacesIndex, AwkwardTextsRoundTripWithoutLosingLaterRecords) {
  LocalProject project;
  // Each text imitates structure that a scanner could trip over. The lone backslash is written as
  // two, directly before the closing quote; a reader that paired the second one with that quote
  // would run on into the next key.
  const std::string texts[] = {"He wrote \"{\"", "back\\slash", "}{][", "line\nfeed", "\\\"]}", "\\"};
  std::vector<ProjectWorkspace> list;
  int n = 0;
  for (const std::string& text : texts) {
    ProjectWorkspace w = workspace("w" + std::to_string(n++), text);
    w.author = text;
    list.push_back(w);
  }
  list.push_back(workspace("last", "Last"));
  write_workspaces_without_main(project.root, list);
  const auto back = read_workspaces_without_main(project.root);
  // This has to be an assert, since the loop indexes back by the positions of list.
  ASSERT_EQ(back.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(back[i].name, list[i].name);
    EXPECT_EQ(back[i].author, list[i].author);
  }
}

// A text equal to the name of a key written after it is read as a text, not as that key.
TEST(WorkspacesIndex, TextsThatNameLaterKeysRoundTrip) {
  const std::string keys[] = {"name", "parentId", "baseScene", "headKey", "archived", "createdAt", "updatedAt",
                              "author"};
  std::vector<ProjectWorkspace> list;
  for (const std::string& key : keys) {
    // Normalizing lower-cases the key, so "parentId" gives the id "parentid", while "archived" and
    // "author" give ids spelled exactly like their keys.
    ProjectWorkspace w = workspace(key == "name" ? "named-name" : normalize_workspace_id(key), key);
    // The parent is written ahead of most other keys. With "createdAt" as parent, the quoted word
    // appears first as a value and later as the real key, and created_at must still read "1".
    w.parent_id = key;
    w.author = "ana";
    w.created_at = "1";
    w.updated_at = "2";
    list.push_back(w);
  }
  const auto back = workspace_detail::parse_workspaces_index(workspace_detail::workspaces_index_text(list));
  ASSERT_EQ(back.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(back[i].name, list[i].name);
    EXPECT_EQ(back[i].parent_id, list[i].parent_id) << keys[i];
    EXPECT_EQ(back[i].base_scene, list[i].base_scene) << keys[i];
    EXPECT_EQ(back[i].created_at, "1") << keys[i];
    EXPECT_EQ(back[i].updated_at, "2") << keys[i];
    EXPECT_EQ(back[i].author, "ana") << keys[i];
    EXPECT_FALSE(back[i].archived) << keys[i];
  }
}

TEST(WorkspacesIndex, MissingKeysTakeDefaultsAndBadIdsAreDropped) {
  LocalProject project;
  // Of the five entries two survive: main, the id with a leading underscore and the entry without
  // an id are dropped.
  write_all(project_workspaces_index_path(project.root),
            "{\"workspaces\": [{\"id\":\"plain\"}, {\"id\":\"main\"}, {\"id\":\"_bad\"}, {\"name\":\"no id\"},"
            " {\"id\":\"x\",\"archived\": true}]}");
  const auto back = read_workspaces_without_main(project.root);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].id, "plain");
  EXPECT_EQ(back[0].name, "plain");
  EXPECT_EQ(back[0].parent_id, "main");
  EXPECT_EQ(back[0].base_scene, "Scenes/Main.usda");
  EXPECT_TRUE(back[1].archived);
}

// Damaged index files: text that is not the layout reads as no records; an index that exists
// but cannot be read lists as empty and is never overwritten by a change.
TEST(WorkspacesIndex, DamagedFilesAreReadAsEmptyAndUnreadableOnesRefuseRewrites) {
  LocalProject project;
  const fs::path index = project_workspaces_index_path(project.root);
  // The last case is a cut-off write: its only record never closes, so it must not come back
  // half-filled.
  for (const std::string damaged : {"", "{", "garbage", "{\"workspaces\": ]", "{\"workspaces\": [{\"id\":\"a\""}) {
    write_all(index, damaged);
    EXPECT_TRUE(read_workspaces_without_main(project.root).empty()) << damaged;
  }
  fs::remove(index);
  fs::create_directories(index);  // exists, cannot be read as a file
  EXPECT_TRUE(read_workspaces_without_main(project.root).empty());
  // The one remaining entry is main, which is listed without being stored in the index.
  EXPECT_EQ(list_project_workspaces(project.root, true).size(), 1u);
  // The change itself does nothing, so the error comes from reading. Treating the unreadable index
  // as empty here would replace its records with an empty list.
  EXPECT_EQ(error_of([&] { workspace_detail::update_workspaces_index(project.root, [](auto&) {}); }),
            "could not read workspace file: " + index.string());
  EXPECT_TRUE(fs::is_directory(index));
}

TEST(FlatJson, ReadersFollowTheirSearchRules) {
  using namespace workspace_detail;
  // The reader takes the next quoted text after the key's colon without checking the value's type,
  // so a number as value yields the following key's name, "b".
  EXPECT_EQ(json_string(R"({"a":1,"b":"x"})", "a").value_or("?"), "b");
  EXPECT_EQ(json_string(R"({"a":"x\"y\\"})", "a").value_or("?"), "x\"y\\");
  // An unterminated text gives no value, which differs from the empty text that the next check
  // gets.
  EXPECT_FALSE(json_string(R"({"a":"open)", "a"));
  EXPECT_EQ(json_string(R"({"a":""})", "a").value_or("?"), "");
  // A value equal to the key is not the key: only a quoted key followed by a colon is.
  EXPECT_EQ(json_string(R"({"x":"a","y":"z","a" :"w"})", "a").value_or("?"), "w");
  EXPECT_TRUE(json_bool(R"({"x":"a","y":false,"a": true})", "a"));
  EXPECT_EQ(json_u64(R"({"x":"n","y":1,"n":42})", "n", 7), 42u);
  EXPECT_TRUE(json_bool(R"({"a": true})", "a"));
  EXPECT_FALSE(json_bool(R"({"a": True})", "a"));
  // A missing key reads as false, so callers cannot tell it from a stored false.
  EXPECT_FALSE(json_bool(R"({"b": true})", "a"));
  // A backslash with nothing after it is kept as it is.
  EXPECT_EQ(json_unescape("a\\nb\\tc\\"), "a\nbtc\\");
  // The outer brackets are left out of the result. The nested pair is balanced, and the bracket
  // inside quotes does not count.
  EXPECT_EQ(json_array_text(R"({"k":[1,[2],"]"],"z":0})", "k").value_or("?"), R"(1,[2],"]")");
  // Objects nested in another object stay part of it, and those inside an array are skipped.
  EXPECT_EQ(json_top_level_object_entries(R"({"a":{"b":1}} [{"no":1}] {"c":"}"})"),
            (std::vector<std::string>{R"({"a":{"b":1}})", R"({"c":"}"})"}));
}

TEST(IndexFiles, AtomicWritesLeaveNoTemporaryFiles) {
  LocalProject project;
  const fs::path target = project.root / "Workspaces" / "x.json";
  for (int i = 0; i < 5; ++i) workspace_detail::write_text_file_atomically(target, std::to_string(i));
  EXPECT_EQ(read_all(target), "4");
  std::size_t entries = 0;
  // Every entry of the folder counts, whatever its name, so a temporary file left beside the
  // target by one of the five writes would push the count above one.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
