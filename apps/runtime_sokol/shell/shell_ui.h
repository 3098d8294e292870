#pragma once

// The shell's user interface in Dear ImGui: the main menu bar with the shell's commands and
// their shortcuts, alert sheets on the player window (one at a time, the next waiting its
// turn), the Open Link dialog, and the destination pickers. Widgets are drawn between the
// overlay's new_frame and render; their rectangles are kept by label for input injection.

#include <deque>
#include <functional>
#include <map>
#include <string>

#include "nalvo/client/shell_ports.h"

namespace vesk::shell {

struct WidgetRect {
  float x = 0, y = 0, width = 0, height = 0;
  float center_x() const { return x + width / 2; }
  float center_y() const { return y + height / 2; }
};

// The menu commands, bound by the application.
struct MenuCommands {
  std::function<void()> about, check_for_updates, quit, open_project, switch_workspace, open_link, copy_project_link,
      copy_state_link, mark_issue, add_comment, reset_state, toggle_full_screen, minimize;
};

class ImGuiShellUi final : public nalvo::client::ShellUi {
 public:
  // Opens a checked URL in the browser (xdg-open by default; tests give their own opener).
  using UrlOpener = std::function<void(const std::string&)>;
  ImGuiShellUi(std::string title, UrlOpener opener);

  bool has_window() override { return true; }
  bool sheet_attached() override;
  std::string attached_sheet_identifier() override;
  void begin_sheet(nalvo::client::Alert alert) override;
  void end_attached_sheet() override;
  void run_modal(nalvo::client::Alert alert) override;
  std::string pasteboard_text() override;
  void set_pasteboard_text(const std::string& text) override;
  void open_url(const std::string& url) override;
  void beep() override;
  void request_quit() override;
  void* picker_window() override;

  // Builds this frame's interface.
  void draw(const MenuCommands& commands, const std::string& status);
  // Whether the interface holds the input (a sheet, dialog or picker is up).
  bool modal() const;
  // A keyboard shortcut of the menu; true when it was one.
  bool shortcut(int key_code, unsigned modifiers, const MenuCommands& commands);
  const std::map<std::string, WidgetRect>& widgets() const { return widgets_; }
  // The texts of the sheet or dialog on screen (empty when none): title and message.
  std::pair<std::string, std::string> visible_alert() const;
  // The height in pixels of the menu bar as last drawn (0 before the first frame); the
  // world is shown below it.
  int menu_bar_height() const { return menu_bar_height_; }

 private:
  void draw_alert(nalvo::client::Alert& alert, bool modal_dialog);
  void finish_front(std::deque<nalvo::client::Alert>& queue, int button);
  void note(const std::string& label);

  std::string title_;
  UrlOpener opener_;
  std::deque<nalvo::client::Alert> sheets_;
  std::deque<nalvo::client::Alert> modals_;
  std::string field_;  // the text field of the alert on screen
  bool field_fresh_ = true;
  std::map<std::string, WidgetRect> widgets_;
  std::map<std::string, WidgetRect> building_;
  int menu_bar_height_ = 0;
};

// Opens a URL with xdg-open, as an argument vector (never through a shell). Refuses anything
// but https, or http to this machine.
void open_url_with_xdg_open(const std::string& url);

}  // namespace vesk::shell
