// The destination picker panel and menu drawn in an interface context without a GPU: which rows
// and buttons they lay out for a tree, a collapse, a search and the current item.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <map>

#include "destination_picker_view.h"

namespace vesk::shell {
namespace {

using nalvo::client::DestinationItem;

class DestinationViews : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1024, 640);
    io.DeltaTime = 1.0f / 60;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  void TearDown() override { ImGui::DestroyContext(); }

  // One frame of a view; the labels it laid out, with whether each was enabled.
  std::map<std::string, bool> frame(const std::function<void(const std::function<void(const std::string&)>&)>& draw) {
    std::map<std::string, bool> seen;
    ImGui::NewFrame();
    ImGui::Begin("host");
    draw([&seen](const std::string& label) {
      seen[label] = (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) == 0;
    });
    ImGui::End();
    ImGui::EndFrame();
    return seen;
  }

  const std::vector<DestinationItem> items = {
      {"main", "Main", "", "", true, 0, std::nullopt},
      {"f", "Feature", "", "", false, 2, std::string("main")},
      {"g", "Fix", "", "", false, 0, std::string("f")},
      {"x", "Other", "", "", false, 0, std::nullopt},
  };
};

TEST_F(DestinationViews, PickerRowsFollowCollapseAndSearch) {
  DestinationPickerInputs in;
  in.kind = nalvo::client::DestinationKind::workspace;
  in.copy.primary_label = "Open";
  in.copy.cancel_label = "Cancel";
  in.items = items;
  struct Case {
    const char* name;
    std::set<std::string> collapsed;
    std::string search;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"all expanded", {}, "", {"main", "f", "g", "x"}},
      {"main collapsed hides its branch", {"main"}, "", {"main", "x"}},
      {"a search ignores the collapse", {"main"}, "FI", {"g"}},
      {"a blank search is no search", {"f"}, "  ", {"main", "f", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DestinationPickerState state{c.search, c.collapsed};
    const auto seen = frame([&](const auto& note) { draw_destination_picker(in, state, note); });
    std::vector<std::string> rows;
    for (const DestinationItem& item : items) {
      if (seen.count("Open##" + item.id)) rows.push_back(item.id);
    }
    EXPECT_EQ(rows, c.rows);
    if (seen.count("Open##main")) {
      EXPECT_FALSE(seen.at("Open##main")) << "the current item cannot be chosen";
    }
    if (seen.count("Open##x")) {
      EXPECT_TRUE(seen.at("Open##x"));
    }
    EXPECT_TRUE(seen.count("Cancel"));
  }
  in.interaction_disabled = true;
  DestinationPickerState state;
  const auto seen = frame([&](const auto& note) { draw_destination_picker(in, state, note); });
  EXPECT_FALSE(seen.at("Open##x"));
  EXPECT_FALSE(seen.at("Cancel"));
  EXPECT_TRUE(seen.at("v##Hide branches of Main")) << "the disclosure stays usable";
}

TEST_F(DestinationViews, MenuShowsRowsMarksTheCurrentAndOffersCreate) {
  DestinationMenuInputs in;
  in.kind = nalvo::client::DestinationKind::workspace;
  in.copy.create_label = "New Workspace";
  in.items = items;
  std::set<std::string> collapsed{"f"};
  auto seen = frame([&](const auto& note) { draw_destination_menu(in, collapsed, note); });
  std::vector<std::string> rows;
  for (const auto& [label, enabled] : seen) {
    if (label.find("##") != std::string::npos && label.rfind("v##", 0) != 0 && label.rfind(">##", 0) != 0) {
      rows.push_back(label.substr(label.find("##") + 2) + (enabled ? "" : " (current)"));
    }
  }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"f", "main (current)", "x"}));
  EXPECT_TRUE(seen.count(">##Show branches of Feature"));
  EXPECT_FALSE(seen.count("+ New Workspace")) << "no create without a create action";
  in.on_create = [] {};
  seen = frame([&](const auto& note) { draw_destination_menu(in, collapsed, note); });
  EXPECT_TRUE(seen.count("+ New Workspace"));
}

}  // namespace
}  // namespace vesk::shell
