/*
 * Checks how raw project and workspace lists are made ready for a picker: unusable entries
 * dropped, the rest ordered, the current one marked and workspaces arranged as a tree. Most checks
 * compare ids in order, which covers membership and sorting at once. The last test covers the
 * picker's texts and their JSON form.
 */
#include "nalvo/client/destination_lists.h"

#include <gtest/gtest.h>

namespace nalvo::client {
namespace {

// The abbreviated template parameter lets the one helper serve both project and workspace lists,
// as each entry has an id.
std::vector<std::string> ids(const auto& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) out.push_back(entry.id);
  return out;
}

TEST(DestinationLists, ProjectsDropUnusableAndSortCurrentFirstByName) {
  std::vector<ProjectSummary> projects{
      {"", "nameless", "", "", false}, {"b", "", "", "", false}, {"a", "", "", "", false},
      {"b", "dup", "", "", true},      {"z", "zeta", "", "", true}, {"c", "Alpha", "", "", false},
      {"d", "alph", "", "", false},    {"e", "ALPHA", "", "", false}};
  // z leads because it is current. The rest sort by display name without regard to case: a, alph,
  // Alpha, ALPHA, b, where an unnamed project sorts by its id. The entry without an id is gone.
  const auto list = normalize_projects(projects);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"z", "a", "d", "c", "e", "b"}));
  EXPECT_EQ(list[1].name, "a");
  EXPECT_EQ(list.back().name, "b") << "the later duplicate (current, named) was dropped";
}

TEST(DestinationLists, WorkspacesAlwaysHoldMainAndReconcile) {
  const auto empty = normalize_workspaces({});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], (WorkspaceSummary{"main", "Main", false, ""}));

  // A main entry that is already listed keeps its own name; the default name is for one that has
  // none.
  const auto named = normalize_workspaces({{"main", "Trunk", false, ""}});
  EXPECT_EQ(named[0].name, "Trunk");

  const std::vector<WorkspaceSummary> list{{"feature", "", true, "main"}, {"main", "", false, ""}};
  // An empty id stands for main, so the mark moves there from feature. An id that is not in the
  // list clears the mark on all entries.
  auto reconciled = reconcile_current_workspace(list, "");
  EXPECT_EQ(ids(reconciled), (std::vector<std::string>{"main", "feature"}));
  EXPECT_TRUE(reconciled[0].current);
  EXPECT_FALSE(reconciled[1].current);
  reconciled = reconcile_current_workspace(list, "missing");
  for (const auto& w : reconciled) EXPECT_FALSE(w.current);

  EXPECT_EQ(workspace_display_name({"main", "", false, ""}), "Main");
  EXPECT_EQ(workspace_display_name({"dev", "", false, ""}), "dev");
  EXPECT_EQ(project_display_name({"p1", "", "", "", false}), "p1");
}

TEST(DestinationLists, WorkspaceTree) {
  const std::vector<WorkspaceSummary> list{
      {"child", "", false, "root"},  // listed before its parent
      {"root", "", false, ""},
      {"orphan", "", false, "gone"},
      {"self", "", false, "self"},
      {"x", "", false, "y"},  // x and y name each other
      {"y", "", false, "x"},
      {"grand", "", false, "child"},
  };
  // A row is an index into the list and a depth, with children straight after their parent: root
  // {1, 0}, child {0, 1}, grand {6, 2}. A missing or self-named parent makes a root. In the loop
  // of x and y the first listed, x, becomes the root, so neither is lost nor visited forever.
  const std::vector<WorkspaceTreeRow> expected{{1, 0}, {0, 1}, {6, 2}, {2, 0}, {3, 0}, {4, 0}, {5, 1}};
  EXPECT_EQ(workspace_tree_rows(list), expected);
}

TEST(DestinationLists, PickerTexts) {
  EXPECT_EQ(destination_picker_copy(DestinationKind::project).title, "Projects");
  // 7 is no declared kind; the lookup answers with the workspace texts.
  EXPECT_EQ(destination_picker_copy(static_cast<DestinationKind>(7)).title, "Workspaces");
  EXPECT_EQ(destination_picker_copy(DestinationKind::workspace).error_title, "Couldn\xe2\x80\x99t Load Workspaces");
  const std::string json = destination_experience_json();
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test.
  EXPECT_EQ(json.rfind("{\"project\":{\"title\":\"Projects\",\"subtitle\":\"Choose a project to open.\",", 0), 0u);
  EXPECT_NE(json.find(",\"workspace\":{\"title\":\"Workspaces\""), std::string::npos);
  EXPECT_NE(json.find("\"createLabel\":\"New Workspace\"}}"), std::string::npos);
  EXPECT_EQ(json.find(' ', json.find("\"createLabel\":\"New Workspace\"") + 30), std::string::npos);
}

}  // namespace
}  // namespace nalvo::client
