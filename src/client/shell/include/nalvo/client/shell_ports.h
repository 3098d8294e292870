#pragma once

// What the player's shell drives: the runtime host's control calls, the user interface (alert
// sheets, the Open Link dialog, the pasteboard, the browser, the bell, quitting) and the main
// queue. The player implements them over the runtime host, Dear ImGui and SDL; tests use fakes.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nalvo::client {

// One click that placed a game comment.
struct CommentPlacement {
  bool valid = false;
  std::string entity_path;  // empty when the click hit the world, not an entity
  std::uint64_t entity_id = 0;
  std::array<float, 3> world_position{};
  std::array<float, 3> local_position{};
  std::array<float, 3> surface_normal{0, 1, 0};
};

class ShellRuntime {
 public:
  struct ControlAnswer {
    bool ok = false;
    std::string message;
  };
  enum ControlKind : std::uint32_t { restore = 4, pause = 5, resume = 6 };

  virtual ~ShellRuntime() = default;
  virtual void set_auth_token(const std::string& token) = 0;
  // Any thread.
  virtual void set_connection_status(const std::string& text) = 0;
  virtual void connect_to_authoring(const std::string& address, const std::string& scene,
                                    const std::string& workspace, const std::string& project_id) = 0;
  // A scene of a project package on disk, read and loaded into the world without the service;
  // what went wrong goes to the status line.
  virtual void open_package_scene(const std::string& scene) = 0;
  virtual void set_selection_paths(const std::vector<std::string>& paths) = 0;
  virtual void reset_game() = 0;
  virtual void set_runtime_comment_mode(bool on) = 0;
  virtual bool runtime_paused() = 0;
  virtual ControlAnswer runtime_control(std::uint32_t kind, std::vector<std::uint8_t> capsule) = 0;
};

// An alert: a sheet on the player window, or the modal Open Link dialog.
struct Alert {
  std::string identifier;  // "vesk.connection.issue" marks the issue sheet
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // none: one default "OK" button
  bool warning = false;
  bool text_field = false;  // an editable text field under the message
  std::string placeholder;
  std::string text;  // the field's starting text (selected)
  // The chosen button's index (0 first) and the field's text; -1 when the sheet was ended
  // without a choice.
  std::function<void(int button, const std::string& text)> completion;
};

class ShellUi {
 public:
  virtual ~ShellUi() = default;
  virtual bool has_window() = 0;
  // The identifier of the sheet attached to the player window, when one is; `attached` says
  // whether any is (a picker, an alert).
  virtual bool sheet_attached() = 0;
  virtual std::string attached_sheet_identifier() = 0;
  virtual void begin_sheet(Alert alert) = 0;
  // Ends the attached sheet; its completion runs with -1.
  virtual void end_attached_sheet() = 0;
  virtual void run_modal(Alert alert) = 0;
  virtual std::string pasteboard_text() = 0;
  virtual void set_pasteboard_text(const std::string& text) = 0;
  // Opens a URL in the user's browser; the shell checks it first.
  virtual void open_url(const std::string& url) = 0;
  virtual void beep() = 0;
  virtual void request_quit() = 0;
  // The window handle the pickers attach to (null when there is none).
  virtual void* picker_window() = 0;
};

// Work for the main thread: posted from any thread, run by the frame callback in posting order
// (delayed tasks once due).
class MainQueue {
 public:
  using Clock = std::chrono::steady_clock;
  void post(std::function<void()> task) { post_after(std::chrono::milliseconds(0), std::move(task)); }
  void post_after(std::chrono::milliseconds delay, std::function<void()> task);
  // Runs every task that is due, including tasks those tasks post without delay.
  void run_due();
  bool empty();

 private:
  struct Task {
    Clock::time_point due;
    std::uint64_t order;
    std::function<void()> run;
  };
  std::mutex mutex_;
  std::vector<Task> tasks_;
  std::uint64_t next_order_ = 0;
};

}  // namespace nalvo::client
