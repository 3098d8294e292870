#include <gtest/gtest.h>

#include "nalvo/client/destination_tree.h"

namespace nalvo::client {
namespace {

DestinationItem item(const char* id, std::optional<std::string> parent = std::nullopt) {
  DestinationItem i;
  i.id = id;
  i.name = std::string("Name ") + id;
  i.parent_id = std::move(parent);
  return i;
}

// "A0+" is item A at depth 0 with children.
std::string describe(const std::vector<DestinationTreeRow>& rows) {
  std::string text;
  for (const DestinationTreeRow& r : rows) {
    text += (text.empty() ? "" : " ") + r.id() + std::to_string(r.depth) + (r.has_children ? "+" : "");
  }
  return text;
}

TEST(DestinationTree, RowsForListsAndCollapsedSets) {
  const std::vector<DestinationItem> chain = {item("A"), item("B", "A"), item("C", "B"), item("D")};
  const std::vector<DestinationItem> cycle = {item("A", "B"), item("B", "A")};
  const std::vector<DestinationItem> below_cycle = {item("A", "B"), item("B", "A"), item("C", "A")};
  const std::vector<DestinationItem> below_cycle_first = {item("C", "A"), item("A", "B"), item("B", "A")};
  struct Case {
    const char* name;
    std::vector<DestinationItem> items;
    std::set<std::string> collapsed;
    const char* rows;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, ""},
      {"chain", chain, {}, "A0+ B1+ C2 D0"},
      {"chain, A collapsed", chain, {"A"}, "A0+ D0"},
      {"chain, B collapsed", chain, {"B"}, "A0+ B1+ D0"},
      {"collapsed ids naming nothing or a leaf", chain, {"Z", "C", "D"}, "A0+ B1+ C2 D0"},
      {"parent not in the list", {item("A"), item("X", "missing"), item("B")}, {}, "A0 X0 B0"},
      {"own parent", {item("A", "A"), item("B", "A")}, {}, "A0+ B1"},
      {"cycle", cycle, {}, "A0+ B1+"},
      {"cycle, A collapsed", cycle, {"A"}, "A0+"},
      {"below a cycle", below_cycle, {}, "A0+ B1+ C1"},
      {"below a cycle, listed first", below_cycle_first, {}, "C0 A0+ B1+"},
      {"repeated id", {item("A"), item("A"), item("B", "A")}, {}, "A0+ B1"},
      {"children before their parent keep list order", {item("C", "P"), item("B", "P"), item("P")}, {}, "P0+ C1 B1"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(destination_tree_rows(c.items, c.collapsed)), c.rows) << c.name;
}

TEST(DestinationTree, RowsCarryTheirItemAndTheFirstOfARepeatedId) {
  DestinationItem first = item("A");
  first.detail = "Scenes/Main.usda";
  first.metadata = "owner";
  first.is_current = true;
  first.badge_count = 3;
  DestinationItem second = item("A");
  second.name = "second";
  const std::vector<DestinationTreeRow> rows = destination_tree_rows({first, second}, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].item, first);
}

TEST(DestinationTree, KindFromRawValue) {
  EXPECT_EQ(destination_kind_from_raw(0), DestinationKind::project);
  EXPECT_EQ(destination_kind_from_raw(1), DestinationKind::workspace);
  EXPECT_FALSE(destination_kind_from_raw(2));
  EXPECT_FALSE(destination_kind_from_raw(-1));
}

}  // namespace
}  // namespace nalvo::client
