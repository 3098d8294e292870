#pragma once

/* The destination pickers' entry points: the shell creates a session, adds the destinations and
   presents it on the player window with a context and a callback. The callback is called exactly
   once per presentation, on the main thread: action 1 with the chosen destination's id, action 0
   when the picker was closed without a choice (with a null id when there was no session or no
   window to show it on). All three entry points must be called on the main thread. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*VeskDestinationPickerCallback)(void* context, int32_t action, const char* id);

/* Any kind other than 1 (workspaces) is a project picker. Null texts count as empty. */
void* vesk_apple_destination_picker_create(int32_t kind, const char* title, const char* subtitle,
                                           const char* search_placeholder, const char* loading_label,
                                           const char* empty_title, const char* error_title,
                                           const char* primary_label, const char* current_label,
                                           const char* retry_label, const char* cancel_label,
                                           const char* create_label);
/* A null or empty parent id makes a top-level item; a negative badge count is stored as 0. */
void vesk_apple_destination_picker_add_item(void* session, const char* id, const char* name, const char* detail,
                                            const char* metadata, int32_t is_current, int32_t badge_count,
                                            const char* parent_id);
/* Takes the session over. */
void vesk_apple_destination_picker_present(void* session, void* window, void* context,
                                           VeskDestinationPickerCallback callback);

#ifdef __cplusplus
}

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nalvo/client/destination_tree.h"

namespace nalvo::client {

struct DestinationCopy {
  std::string title, subtitle, search_placeholder, loading_label, empty_title, error_title, primary_label,
      current_label, retry_label, cancel_label, create_label;
  friend bool operator==(const DestinationCopy&, const DestinationCopy&) = default;
};

struct PickerSession {
  DestinationKind kind = DestinationKind::project;
  DestinationCopy copy;
  std::vector<DestinationItem> items;
};

// One picker on screen: what it shows and the view's own state (search text, collapsed ids).
struct PickerPresentation {
  std::shared_ptr<PickerSession> session;
  void* context = nullptr;
  VeskDestinationPickerCallback callback = nullptr;
  bool finished = false;
  void* window = nullptr;
  std::string search_text;
  std::set<std::string> collapsed;
};

// The presentations on screen, oldest first (main thread only).
std::vector<std::shared_ptr<PickerPresentation>> active_picker_presentations();
// Reports the outcome once (later calls do nothing), ends the sheet and forgets the presentation.
void finish_picker(PickerPresentation& presentation, int32_t action, const std::string& id);
// Decides whether a window handle is a window the pickers can attach to; without one, every
// non-null handle is.
void set_picker_window_check(std::function<bool(void*)> is_window);

// The items a search shows: all of them for a query of only white space, else those whose name,
// detail or metadata holds the query, ignoring case.
std::vector<DestinationItem> filter_destination_items(const std::vector<DestinationItem>& items,
                                                      const std::string& search_text);

}  // namespace nalvo::client
#endif
