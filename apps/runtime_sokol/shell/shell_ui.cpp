#include "shell_ui.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_stdlib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "nalvo/client/destination_picker.h"
#include "nalvo/client/player_shell.h"
#include "destination_picker_view.h"
#include "platform/app.h"

extern char** environ;

namespace vesk::shell {
namespace {

using nalvo::client::Alert;

int player_window = 0;  // the handle the pickers attach to

// What of `text` fits `room` pixels on one line: its line breaks and tabs become spaces, and a
// text too long keeps the longest beginning (whole characters) that fits with an ellipsis
// after it; nothing when not even the ellipsis fits. Only the first few thousand bytes are
// looked at: no menu bar holds more.
std::string fit_text(const std::string& text, float room) {
  constexpr size_t kMostBytes = 2048;
  std::string line;
  bool cut = false;
  for (const char c : text) {
    if (line.size() >= kMostBytes) {
      cut = true;
      break;
    }
    const bool blank = c == '\n' || c == '\r' || c == '\t';
    if (blank && (line.empty() || line.back() == ' ')) continue;
    line.push_back(blank ? ' ' : c);
  }
  if (cut) {
    while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
    if (!line.empty() && (static_cast<unsigned char>(line.back()) & 0x80) != 0) line.pop_back();
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (!cut && ImGui::CalcTextSize(line.c_str()).x <= room) return line;
  static const char* const ellipsis = "\u2026";
  const float ellipsis_width = ImGui::CalcTextSize(ellipsis).x;
  if (ellipsis_width > room) return {};
  // Character boundaries, so that no UTF-8 sequence is split; widths grow with the prefix.
  std::vector<size_t> ends;
  for (size_t i = 1; i <= line.size(); ++i) {
    if (i == line.size() || (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ends.push_back(i);
  }
  size_t fitting = 0;  // ends[0..fitting) fit
  size_t high = ends.size();
  while (fitting < high) {
    const size_t mid = (fitting + high) / 2;
    if (ImGui::CalcTextSize(line.data(), line.data() + ends[mid]).x + ellipsis_width <= room) {
      fitting = mid + 1;
    } else {
      high = mid;
    }
  }
  size_t end = fitting == 0 ? 0 : ends[fitting - 1];
  while (end > 0 && line[end - 1] == ' ') --end;
  return line.substr(0, end) + ellipsis;
}

}  // namespace

void open_url_with_xdg_open(const std::string& url) {
  if (!nalvo::client::browser_may_open(url)) {
    std::fprintf(stderr, "vesk-player: not opening %s in the browser: only https (or http to this computer) opens\n",
                 url.c_str());
    return;
  }
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (const int error = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ); error != 0) {
    std::fprintf(stderr, "vesk-player: cannot run xdg-open: %s\n", std::strerror(error));
    return;
  }
  // Reaped off the main thread: the browser may take its time.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
}

ImGuiShellUi::ImGuiShellUi(std::string title, UrlOpener opener) : title_(std::move(title)), opener_(std::move(opener)) {
  nalvo::client::set_picker_window_check([](void* window) { return window == &player_window; });
}

bool ImGuiShellUi::sheet_attached() { return !sheets_.empty() || !nalvo::client::active_picker_presentations().empty(); }

std::string ImGuiShellUi::attached_sheet_identifier() { return sheets_.empty() ? std::string() : sheets_.front().identifier; }

void ImGuiShellUi::begin_sheet(Alert alert) {
  if (sheets_.empty()) field_fresh_ = true;
  sheets_.push_back(std::move(alert));
}

void ImGuiShellUi::end_attached_sheet() {
  if (!sheets_.empty()) finish_front(sheets_, -1);
}

void ImGuiShellUi::run_modal(Alert alert) {
  if (modals_.empty()) field_fresh_ = true;
  modals_.push_back(std::move(alert));
}

std::string ImGuiShellUi::pasteboard_text() {
  char* text = SDL_GetClipboardText();
  std::string value = text != nullptr ? text : "";
  SDL_free(text);
  return value;
}

void ImGuiShellUi::set_pasteboard_text(const std::string& text) { SDL_SetClipboardText(text.c_str()); }

void ImGuiShellUi::open_url(const std::string& url) {
  if (!nalvo::client::browser_may_open(url)) return;
  if (opener_) opener_(url);
}

void ImGuiShellUi::beep() {
  std::fputc('\a', stderr);
  std::fflush(stderr);
}

void ImGuiShellUi::request_quit() { sapp_request_quit(); }

void* ImGuiShellUi::picker_window() { return &player_window; }

bool ImGuiShellUi::modal() const {
  return !sheets_.empty() || !modals_.empty() || !nalvo::client::active_picker_presentations().empty();
}

std::pair<std::string, std::string> ImGuiShellUi::visible_alert() const {
  const std::deque<Alert>& queue = !modals_.empty() ? modals_ : sheets_;
  if (queue.empty()) return {};
  return {queue.front().title, queue.front().message};
}

void ImGuiShellUi::finish_front(std::deque<Alert>& queue, int button) {
  Alert alert = std::move(queue.front());
  queue.pop_front();
  const std::string text = field_;
  field_.clear();
  field_fresh_ = true;
  if (alert.completion) alert.completion(button, text);
}

void ImGuiShellUi::note(const std::string& label) {
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 size = ImGui::GetItemRectSize();
  building_[label] = {min.x, min.y, size.x, size.y};
}

bool ImGuiShellUi::shortcut(int key, unsigned modifiers, const MenuCommands& c) {
  // The desktop's command key is Control here.
  const bool ctrl = (modifiers & SAPP_MODIFIER_CTRL) != 0;
  const bool shift = (modifiers & SAPP_MODIFIER_SHIFT) != 0;
  const bool alt = (modifiers & SAPP_MODIFIER_ALT) != 0;
  if (!ctrl) return false;
  const auto run = [](const std::function<void()>& command) {
    if (command) command();
    return true;
  };
  if (key == 'Q' && !shift && !alt) return run(c.quit);
  if (key == 'O' && !shift && !alt) return run(c.open_project);
  if (key == 'O' && shift && !alt) return run(c.open_link);
  if (key == 'L' && alt) return run(c.copy_project_link);
  if (key == 'C' && alt) return run(c.copy_state_link);
  if (key == 'I' && alt) return run(c.mark_issue);
  if (key == 'M' && alt) return run(c.add_comment);
  if (key == 'R' && !shift && !alt) return run(c.reset_state);
  if (key == 'F' && !shift && !alt) return run(c.toggle_full_screen);
  if (key == 'M' && !shift && !alt) return run(c.minimize);
  return false;
}

void ImGuiShellUi::draw_alert(Alert& alert, bool modal_dialog) {
  const ImGuiIO& io = ImGui::GetIO();
  // Sheets and dialogs hang from the menu bar: the middle of the view, where the camera looks,
  // stays visible while they wait for an answer.
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, 24.0f), ImGuiCond_Always, ImVec2(0.5f, 0.0f));
  ImGui::SetNextWindowSize(ImVec2(480, 0));
  ImGui::SetNextWindowFocus();
  const std::string id = "##" + std::string(modal_dialog ? "dialog" : "sheet");
  ImGui::Begin(id.c_str(), nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_AlwaysAutoResize);
  if (alert.warning) {
    ImGui::TextColored(ImVec4(0.85f, 0.55f, 0.05f, 1), "\u26A0");
    ImGui::SameLine();
  }
  ImGui::TextUnformatted(alert.title.c_str());
  ImGui::PushTextWrapPos(448);
  ImGui::TextColored(ImVec4(0.35f, 0.37f, 0.40f, 1), "%s", alert.message.c_str());
  ImGui::PopTextWrapPos();
  std::deque<Alert>& queue = modal_dialog ? modals_ : sheets_;
  bool enter_pressed = false;
  if (alert.text_field) {
    if (field_fresh_) {
      field_ = alert.text;
      field_fresh_ = false;
      ImGui::SetKeyboardFocusHere();
    }
    ImGui::SetNextItemWidth(440);
    if (alert.buttons.size() > 0 && alert.buttons[0] == "Add Comment") {
      ImGui::InputTextMultiline("##field", &field_, ImVec2(440, 54));
    } else {
      // Return in the field answers with the first button, as the desktop's alerts do.
      if (ImGui::InputTextWithHint("##field", alert.placeholder.c_str(), &field_,
                                   ImGuiInputTextFlags_EnterReturnsTrue)) {
        enter_pressed = true;
      }
    }
    note("##field");
  }
  ImGui::Spacing();
  const std::vector<std::string> buttons = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
  int chosen = -2;
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (i > 0) ImGui::SameLine();
    const std::string label = buttons[i] + "##alert";
    if (ImGui::Button(label.c_str(), ImVec2(0, 0))) chosen = static_cast<int>(i);
    note(buttons[i]);
  }
  ImGui::End();
  if (chosen < 0 && enter_pressed) chosen = 0;
  if (chosen >= 0) finish_front(queue, alert.buttons.empty() ? -1 : chosen);
}

void ImGuiShellUi::draw(const MenuCommands& c, const std::string& status) {
  building_.clear();
  const auto item = [this](const char* label, const char* keys, const std::function<void()>& command,
                           bool enabled = true) {
    if (ImGui::MenuItem(label, keys, false, enabled && command != nullptr) && command) command();
    note(label);
  };
  if (ImGui::BeginMainMenuBar()) {
    if (ImGui::BeginMenu(title_.c_str())) {
      item(("About " + title_).c_str(), nullptr, c.about);
      item("Check for Updates...", nullptr, c.check_for_updates);
      ImGui::Separator();
      item(("Quit " + title_).c_str(), "Ctrl+Q", c.quit);
      ImGui::EndMenu();
    }
    note(title_);
    if (ImGui::BeginMenu("File")) {
      item("Projects...", "Ctrl+O", c.open_project);
      item("Workspaces...", nullptr, c.switch_workspace);
      ImGui::Separator();
      item("Open Link...", "Ctrl+Shift+O", c.open_link);
      ImGui::Separator();
      item("Copy Project Link", "Ctrl+Alt+L", c.copy_project_link);
      item("Deep State Link", "Ctrl+Alt+C", c.copy_state_link);
      item("Mark Issue...", "Ctrl+Alt+I", c.mark_issue);
      item("Add Game Comment...", "Ctrl+Alt+M", c.add_comment);
      ImGui::EndMenu();
    }
    note("File");
    if (ImGui::BeginMenu("Edit")) {
      // Text editing happens in the fields of the sheets, with the usual keys.
      item("Undo", "Ctrl+Z", nullptr, false);
      item("Redo", "Ctrl+Shift+Z", nullptr, false);
      ImGui::Separator();
      item("Cut", "Ctrl+X", nullptr, false);
      item("Copy", "Ctrl+C", nullptr, false);
      item("Paste", "Ctrl+V", nullptr, false);
      item("Select All", "Ctrl+A", nullptr, false);
      ImGui::EndMenu();
    }
    note("Edit");
    if (ImGui::BeginMenu("Game")) {
      item("Reset State", "Ctrl+R", c.reset_state);
      ImGui::EndMenu();
    }
    note("Game");
    if (ImGui::BeginMenu("View")) {
      item("Enter Full Screen", "Ctrl+F", c.toggle_full_screen);
      ImGui::EndMenu();
    }
    note("View");
    if (ImGui::BeginMenu("Window")) {
      item("Minimize", "Ctrl+M", c.minimize);
      ImGui::EndMenu();
    }
    note("Window");
    if (!status.empty()) {
      // The status sits right-aligned in the room the menus leave; a longer one is cut short
      // with an ellipsis (the whole text shows on hover, and the terminal has it too).
      const float left = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x + 2 * ImGui::GetStyle().ItemSpacing.x;
      const float right = ImGui::GetWindowWidth() - 16;
      const std::string shown = fit_text(status, right - left);
      if (!shown.empty()) {
        const float width = ImGui::CalcTextSize(shown.c_str()).x;
        ImGui::SameLine(std::max(left, right - width));
        ImGui::TextColored(ImVec4(0.35f, 0.37f, 0.40f, 1), "%s", shown.c_str());
        if (shown != status && ImGui::IsItemHovered()) {
          ImGui::BeginTooltip();
          ImGui::PushTextWrapPos(ImGui::GetFontSize() * 40);
          ImGui::TextUnformatted(status.data(), status.data() + std::min<size_t>(status.size(), 4096));
          ImGui::PopTextWrapPos();
          ImGui::EndTooltip();
        }
        note("##status");
      }
    }
    menu_bar_height_ = static_cast<int>(std::ceil(ImGui::GetWindowHeight()));
    ImGui::EndMainMenuBar();
  }
  // Pickers first; an alert sheet waits until no picker is up, a dialog shows above all.
  const auto pickers = nalvo::client::active_picker_presentations();
  if (!pickers.empty()) {
    const std::shared_ptr<nalvo::client::PickerPresentation> p = pickers.front();
    DestinationPickerInputs inputs;
    inputs.kind = p->session->kind;
    inputs.copy = p->session->copy;
    inputs.items = p->session->items;
    std::weak_ptr<nalvo::client::PickerPresentation> weak = p;
    inputs.on_select = [weak](const nalvo::client::DestinationItem& chosen) {
      if (auto presentation = weak.lock()) nalvo::client::finish_picker(*presentation, 1, chosen.id);
    };
    inputs.on_cancel = [weak] {
      if (auto presentation = weak.lock()) nalvo::client::finish_picker(*presentation, 0, "");
    };
    DestinationPickerState state{p->search_text, p->collapsed};
    draw_destination_picker(inputs, state, [this](const std::string& label) { note(label); });
    p->search_text = state.search_text;
    p->collapsed = state.collapsed;
  } else if (!sheets_.empty() && modals_.empty()) {
    draw_alert(sheets_.front(), false);
  }
  if (!modals_.empty()) draw_alert(modals_.front(), true);
  widgets_ = building_;
}

}  // namespace vesk::shell
