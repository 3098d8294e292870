#include "nalvo/client/destination_picker.h"

#include <gtest/gtest.h>

namespace nalvo::client {
namespace {

struct Report {
  int calls = 0;
  int32_t action = -7;
  bool null_id = false;
  std::string id;
};

void record(void* context, int32_t action, const char* id) {
  auto* r = static_cast<Report*>(context);
  ++r->calls;
  r->action = action;
  r->null_id = id == nullptr;
  r->id = id != nullptr ? id : "";
}

void* make(int32_t kind) {
  return vesk_apple_destination_picker_create(kind, "Title", "Sub", "Search", "Loading", "Empty", "Error", "Open",
                                              "Current", "Retry", "Cancel", nullptr);
}

int window_token = 0;

TEST(DestinationPickerTest, ItemsAreCopiedAsTheEntryPointsDefine) {
  void* session = make(7);
  vesk_apple_destination_picker_add_item(session, "a", "Alpha", nullptr, "owner", 2, -3, "");
  vesk_apple_destination_picker_add_item(session, "b", "Beta", "S.usda", nullptr, 0, 4, "a");
  vesk_apple_destination_picker_add_item(nullptr, "x", "ignored", "", "", 0, 0, nullptr);
  Report report;
  vesk_apple_destination_picker_present(session, &window_token, &report, record);
  const auto active = active_picker_presentations();
  ASSERT_EQ(active.size(), 1u);
  const PickerSession& s = *active[0]->session;
  EXPECT_EQ(s.kind, DestinationKind::project);
  EXPECT_EQ(s.copy.create_label, "");
  EXPECT_EQ(s.copy.cancel_label, "Cancel");
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[0], (DestinationItem{"a", "Alpha", "", "owner", true, 0, std::nullopt}));
  EXPECT_EQ(s.items[1], (DestinationItem{"b", "Beta", "S.usda", "", false, 4, std::string("a")}));
  finish_picker(*active[0], 0, "");
  EXPECT_TRUE(active_picker_presentations().empty());
}

TEST(DestinationPickerTest, EachPresentationReportsExactlyOnce) {
  Report first, second;
  void* a = make(1);
  vesk_apple_destination_picker_add_item(a, "w1", "One", "", "", 0, 0, nullptr);
  vesk_apple_destination_picker_present(a, &window_token, &first, record);
  vesk_apple_destination_picker_present(make(0), &window_token, &second, record);
  auto active = active_picker_presentations();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0]->session->kind, DestinationKind::workspace);
  finish_picker(*active[0], 1, "w1");
  finish_picker(*active[0], 0, "");  // a late cancel reports nothing more
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.action, 1);
  EXPECT_EQ(first.id, "w1");
  finish_picker(*active[1], 0, "");
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(second.action, 0);
  EXPECT_FALSE(second.null_id);
  EXPECT_TRUE(active_picker_presentations().empty());
}

TEST(DestinationPickerTest, NoSessionOrNoWindowReportsClosedAtOnce) {
  struct Case {
    const char* name;
    bool session;
    void* window;
    bool refuse_window;
    bool null_id;
  };
  const std::vector<Case> cases = {
      {"no window", true, nullptr, false, true},
      {"no session", false, &window_token, false, true},
      {"not a window", true, &window_token, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_picker_window_check(c.refuse_window ? std::function<bool(void*)>([](void*) { return false; }) : nullptr);
    Report report;
    vesk_apple_destination_picker_present(c.session ? make(0) : nullptr, c.window, &report, record);
    EXPECT_EQ(report.calls, 1);
    EXPECT_EQ(report.action, 0);
    EXPECT_EQ(report.null_id, c.null_id);
    EXPECT_TRUE(active_picker_presentations().empty());
  }
  set_picker_window_check(nullptr);
  // Without a callback the presentation still ends.
  vesk_apple_destination_picker_present(make(0), &window_token, nullptr, nullptr);
  finish_picker(*active_picker_presentations().at(0), 1, "x");
  EXPECT_TRUE(active_picker_presentations().empty());
}

TEST(DestinationPickerTest, SearchMatchesNameDetailAndMetadataIgnoringCase) {
  const std::vector<DestinationItem> items = {
      {"main", "Main", "", "", false, 0, std::nullopt},
      {"f", "Feature", "harbor.usda", "", false, 0, std::string("main")},
      {"x", "Other", "", "EDITOR", false, 0, std::nullopt},
  };
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"", {"main", "f", "x"}},       {" \n\t", {"main", "f", "x"}}, {"FEAT", {"f"}},
      {"harbor", {"f"}},              {" editor ", {"x"}},           {"main", {"main"}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (const DestinationItem& i : filter_destination_items(items, c.query)) ids.push_back(i.id);
    EXPECT_EQ(ids, c.ids) << "query \"" << c.query << "\"";
  }
  // A match whose parent did not match is a top-level row.
  const auto rows = destination_tree_rows(filter_destination_items(items, "feat"), {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].depth, 0);
}

}  // namespace
}  // namespace nalvo::client
