// The menu shortcuts of the player's interface, the status text on its menu bar and what the
// picker panel shows.

#include <gtest/gtest.h>
#include <imgui.h>

#include "destination_picker_view.h"
#include "platform/app.h"
#include "shell_ui.h"

namespace vesk::shell {
namespace {

TEST(ShellShortcuts, EachShortcutRunsItsCommandOnly) {
  std::string ran;
  MenuCommands c;
  const auto mark = [&ran](const char* name) { return [&ran, name] { ran = name; }; };
  c.quit = mark("quit");
  c.open_project = mark("projects");
  c.open_link = mark("open link");
  c.copy_project_link = mark("project link");
  c.copy_state_link = mark("state link");
  c.mark_issue = mark("mark issue");
  c.add_comment = mark("comment");
  c.reset_state = mark("reset");
  c.minimize = mark("minimize");
  c.toggle_full_screen = mark("full screen");
  const unsigned ctrl = SAPP_MODIFIER_CTRL, shift = SAPP_MODIFIER_SHIFT, alt = SAPP_MODIFIER_ALT;
  struct Case {
    int key;
    unsigned modifiers;
    std::string command;  // empty: no shortcut, the key goes on to the game
  };
  const std::vector<Case> cases = {
      {'Q', ctrl, "quit"},
      {'O', ctrl, "projects"},
      {'O', ctrl | shift, "open link"},
      {'L', ctrl | alt, "project link"},
      {'C', ctrl | alt, "state link"},
      {'I', ctrl | alt, "mark issue"},
      {'M', ctrl | alt, "comment"},
      {'M', ctrl, "minimize"},
      {'R', ctrl, "reset"},
      {'F', ctrl, "full screen"},
      {'R', 0, ""},
      {'R', SAPP_MODIFIER_SUPER, ""},
      {'Q', ctrl | shift, ""},
      {'W', ctrl, ""},
      {'O', alt, ""},
  };
  ImGuiShellUi ui("Vesk Player", nullptr);
  for (const Case& k : cases) {
    ran.clear();
    EXPECT_EQ(ui.shortcut(k.key, k.modifiers, c), !k.command.empty()) << static_cast<char>(k.key) << k.modifiers;
    EXPECT_EQ(ran, k.command) << static_cast<char>(k.key) << k.modifiers;
  }
}

// The status text on the menu bar never covers a menu title and stays on one line inside the
// window: a long one is cut short with an ellipsis, a short one shown whole at the right.
TEST(ShellMenuBar, TheStatusTextLeavesTheMenusAlone) {
  ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DeltaTime = 1.0f / 60;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  const std::string stopped =
      "Behaviour 'hostile' stopped: weak-keyed tables (__mode 'k' without 'v') are not available to scripts; "
      "the behaviour's other modules keep running";
  std::string many_lines;
  for (int i = 0; i < 40; ++i) many_lines += "line " + std::to_string(i) + " of a traceback\n\t";
  struct Case {
    const char* name;
    float width;
    std::string status;
    bool whole;  // shown as it is
  };
  const std::vector<Case> cases = {
      {"a short status", 1024, "Opened HelloWorld.nalvoproject", true},
      {"a long stop message", 1024, stopped, false},
      {"a long stop message in a wide window", 2400, stopped, true},
      {"a long stop message in a narrow window", 560, stopped, false},
      {"lines of a traceback", 1280, many_lines, false},
      {"one huge word", 1280, std::string(1 << 20, 'x'), false},
      {"text past the first bytes with wide characters", 1280, std::string(3000, 'a') + "\xC3\xA9\xC3\xA9", false},
  };
  ImGuiShellUi ui("Vesk Player", nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io.DisplaySize = ImVec2(c.width, 640);
    ImGui::NewFrame();
    ui.draw(MenuCommands{}, c.status);
    const float line = ImGui::GetTextLineHeight();
    ImGui::EndFrame();
    const auto& widgets = ui.widgets();
    ASSERT_TRUE(widgets.count("Window"));
    ASSERT_TRUE(widgets.count("##status"));
    const WidgetRect menu = widgets.at("Window");
    const WidgetRect status = widgets.at("##status");
    EXPECT_GT(status.x, menu.x + menu.width);
    EXPECT_LE(status.x + status.width, c.width);
    EXPECT_LE(status.height, line + 1);
    EXPECT_EQ(status.width == ImGui::CalcTextSize(c.status.c_str()).x, c.whole);
  }
  // With no room at all beside the menus, no status is drawn.
  io.DisplaySize = ImVec2(300, 640);
  ImGui::NewFrame();
  ui.draw(MenuCommands{}, stopped);
  ImGui::EndFrame();
  EXPECT_FALSE(ui.widgets().count("##status"));
  ImGui::DestroyContext();
}

TEST(DestinationPickerPanel, LoadingThenErrorThenEmptyThenList) {
  DestinationPickerInputs in;
  const nalvo::client::DestinationItem item{"main", "Main", "", "", true, 0, std::nullopt};
  struct Case {
    const char* name;
    bool loading;
    std::string error;
    bool items;
    std::string search;
    PickerContent content;
  };
  const std::vector<Case> cases = {
      {"loading wins over an error", true, "offline", false, "", PickerContent::loading},
      {"loading with items shows the list", true, "", true, "", PickerContent::list},
      {"an error without items", false, "offline", false, "", PickerContent::error},
      {"an error is not shown while items are there", false, "offline", true, "", PickerContent::list},
      {"nothing at all", false, "", false, "", PickerContent::empty},
      {"a query that matches nothing", false, "", true, "zzz", PickerContent::empty},
      {"a query of white space only", false, "", true, " \n", PickerContent::list},
  };
  for (const Case& c : cases) {
    in.is_loading = c.loading;
    in.error_message = c.error;
    in.items = c.items ? std::vector<nalvo::client::DestinationItem>{item} : std::vector<nalvo::client::DestinationItem>{};
    EXPECT_EQ(picker_content(in, c.search), c.content) << c.name;
  }
}

}  // namespace
}  // namespace vesk::shell
