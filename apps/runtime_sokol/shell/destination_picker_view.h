#pragma once

// The destination picker panel and the compact destination menu, drawn with Dear ImGui: a
// searchable, collapsible tree of projects or workspaces with a select button per row. Neither
// closes itself: the owner reacts to the callbacks.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "nalvo/client/destination_picker.h"

namespace vesk::shell {

struct DestinationPickerInputs {
  nalvo::client::DestinationKind kind = nalvo::client::DestinationKind::project;
  nalvo::client::DestinationCopy copy;
  std::vector<nalvo::client::DestinationItem> items;
  bool is_loading = false;
  std::string error_message;
  bool allows_creation = false;
  bool interaction_disabled = false;
  std::function<void(const nalvo::client::DestinationItem&)> on_select;
  std::function<void()> on_cancel;
  std::function<void()> on_retry;   // may be empty
  std::function<void()> on_create;  // may be empty
  std::function<void(const nalvo::client::DestinationItem&)> row_actions;  // draws extra row controls
};

// The view's own state: the search text and the collapsed ids.
struct DestinationPickerState {
  std::string search_text;
  std::set<std::string> collapsed;
};

// What the content area shows.
enum class PickerContent { loading, error, empty, list };
PickerContent picker_content(const DestinationPickerInputs& inputs, const std::string& search_text);

// Draws the 620 by 500 panel centred in the window; `note` gets the label of every button.
void draw_destination_picker(const DestinationPickerInputs& inputs, DestinationPickerState& state,
                             const std::function<void(const std::string&)>& note);

struct DestinationMenuInputs {
  nalvo::client::DestinationKind kind = nalvo::client::DestinationKind::project;
  nalvo::client::DestinationCopy copy;
  std::vector<nalvo::client::DestinationItem> items;
  bool is_loading = false;
  std::string error_message;
  std::function<void(const nalvo::client::DestinationItem&)> on_select;
  std::function<void()> on_create;  // may be empty
  std::function<void()> on_retry;   // may be empty
  std::function<void(const nalvo::client::DestinationItem&)> trailing_actions;
};

// The compact list at least 260 wide: a title, a loading or error block, the tree rows with a
// current marker, and a create button.
void draw_destination_menu(const DestinationMenuInputs& inputs, std::set<std::string>& collapsed,
                           const std::function<void(const std::string&)>& note);

}  // namespace vesk::shell
