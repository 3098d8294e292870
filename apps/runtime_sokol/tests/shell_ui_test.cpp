// The menu shortcuts of the player's interface and what the picker panel shows.

#include <gtest/gtest.h>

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
