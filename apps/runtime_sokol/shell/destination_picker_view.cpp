#include "destination_picker_view.h"

#include <imgui.h>
#include <imgui_stdlib.h>

namespace vesk::shell {
namespace {

using nalvo::client::DestinationItem;
using nalvo::client::DestinationKind;

const ImVec4 kAccent(0.16f, 0.42f, 0.86f, 1.0f);
const ImVec4 kSecondary(0.42f, 0.44f, 0.48f, 1.0f);
const ImVec4 kTertiary(0.58f, 0.60f, 0.64f, 1.0f);

std::string row_icon(DestinationKind kind, const DestinationItem& item, bool current_check) {
  if (current_check && item.is_current) return "\u2713";
  if (kind == DestinationKind::project) return "\u25A3";
  return item.id == "main" ? "\u2302" : "\u2387";
}

// A button whose rectangle is noted under its label.
bool button(const std::string& label, const std::function<void(const std::string&)>& note, bool enabled = true,
            const ImVec2& size = ImVec2(0, 0)) {
  if (!enabled) ImGui::BeginDisabled();
  const bool pressed = ImGui::Button(label.c_str(), size);
  if (!enabled) ImGui::EndDisabled();
  if (note) note(label);
  return pressed && enabled;
}

void disclosure(const DestinationItem& item, bool has_children, std::set<std::string>& collapsed, float size,
                const std::function<void(const std::string&)>& note) {
  if (!has_children) {
    ImGui::Dummy(ImVec2(size, size));
    return;
  }
  const bool is_collapsed = collapsed.count(item.id) != 0;
  // Spoken as "Show branches of" while collapsed, "Hide branches of" while open.
  const std::string label =
      std::string(is_collapsed ? ">" : "v") + "##" + (is_collapsed ? "Show branches of " : "Hide branches of ") + item.name;
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, kSecondary);
  if (ImGui::Button(label.c_str(), ImVec2(size + 4, size + 4))) {
    if (is_collapsed) {
      collapsed.erase(item.id);
    } else {
      collapsed.insert(item.id);
    }
  }
  ImGui::PopStyleColor(2);
  if (note) note(label);
}

}  // namespace

PickerContent picker_content(const DestinationPickerInputs& inputs, const std::string& search_text) {
  if (inputs.is_loading && inputs.items.empty()) return PickerContent::loading;
  if (!inputs.error_message.empty() && inputs.items.empty()) return PickerContent::error;
  if (nalvo::client::filter_destination_items(inputs.items, search_text).empty()) return PickerContent::empty;
  return PickerContent::list;
}

void draw_destination_picker(const DestinationPickerInputs& in, DestinationPickerState& state,
                             const std::function<void(const std::string&)>& note) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowSize(ImVec2(620, 500));
  ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowFocus();
  const std::string id = in.copy.title + "##destination-picker";
  ImGui::Begin(id.c_str(), nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar);
  // Header: kind icon, title and subtitle, spinner, create and close buttons.
  ImGui::TextColored(kAccent, "%s", in.kind == DestinationKind::project ? "\u25A0" : "\u2387");
  ImGui::SameLine();
  ImGui::BeginGroup();
  ImGui::Text("%s", in.copy.title.c_str());
  ImGui::TextColored(kSecondary, "%s", in.copy.subtitle.c_str());
  ImGui::EndGroup();
  float right = ImGui::GetWindowContentRegionMax().x;
  ImGui::SameLine(right - 30);
  if (button("x##" + in.copy.cancel_label, note, !in.interaction_disabled, ImVec2(26, 26)) && in.on_cancel) in.on_cancel();
  if (in.allows_creation && in.on_create) {
    ImGui::SameLine(right - 60 - ImGui::CalcTextSize(in.copy.create_label.c_str()).x);
    if (button("+ " + in.copy.create_label, note, !in.interaction_disabled)) in.on_create();
  }
  if (in.is_loading) {
    ImGui::SameLine(right - 80);
    ImGui::TextColored(kSecondary, "%c", "|/-\\"[static_cast<int>(ImGui::GetTime() * 8) % 4]);
  }
  ImGui::Separator();

  // Content: loading, error, empty, or the searchable list.
  const float footer = 44;
  ImGui::BeginChild("content", ImVec2(0, ImGui::GetContentRegionAvail().y - footer), false);
  const PickerContent content = picker_content(in, state.search_text);
  const auto state_panel = [&](const char* icon, const std::string& title, const std::string& detail, bool spins) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + avail.y / 3);
    const auto centred = [&](const std::string& text, const ImVec4* colour) {
      ImGui::SetCursorPosX((avail.x - std::min(ImGui::CalcTextSize(text.c_str()).x, 360.0f)) / 2);
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360);
      if (colour != nullptr) {
        ImGui::TextColored(*colour, "%s", text.c_str());
      } else {
        ImGui::TextUnformatted(text.c_str());
      }
      ImGui::PopTextWrapPos();
    };
    const std::string mark = spins ? std::string(1, "|/-\\"[static_cast<int>(ImGui::GetTime() * 8) % 4]) : icon;
    centred(mark, &kSecondary);
    centred(title, nullptr);
    if (!detail.empty()) centred(detail, &kSecondary);
    if (!spins && in.on_retry) {
      ImGui::SetCursorPosX((avail.x - 80) / 2);
      if (button(in.copy.retry_label, note, true, ImVec2(80, 0))) in.on_retry();
    }
  };
  switch (content) {
    case PickerContent::loading:
      state_panel("", in.copy.loading_label, "", true);
      break;
    case PickerContent::error:
      state_panel("\u26A0", in.copy.error_title, in.error_message, false);
      break;
    case PickerContent::empty:
    case PickerContent::list: {
      if (!in.items.empty()) {
        ImGui::SetNextItemWidth(-1);
        ImGui::InputTextWithHint("##search", in.copy.search_placeholder.c_str(), &state.search_text);
        if (note) note("##search");
      }
      if (content == PickerContent::empty) {
        state_panel("\u2610", in.copy.empty_title, "", false);
        break;
      }
      const std::vector<DestinationItem> shown = nalvo::client::filter_destination_items(in.items, state.search_text);
      const bool query = shown.size() != in.items.size() ||
                         state.search_text.find_first_not_of(" \t\r\n\v\f") != std::string::npos;
      std::set<std::string> none;
      const auto rows = nalvo::client::destination_tree_rows(shown, query ? none : state.collapsed);
      for (const auto& row : rows) {
        const DestinationItem& item = row.item;
        ImGui::PushID(item.id.c_str());
        const ImVec2 start = ImGui::GetCursorScreenPos();
        const float row_height = 46;
        if (item.is_current) {
          ImGui::GetWindowDrawList()->AddRectFilled(
              start, ImVec2(start.x + ImGui::GetContentRegionAvail().x, start.y + row_height),
              ImGui::GetColorU32(ImVec4(kAccent.x, kAccent.y, kAccent.z, 0.055f)), 10);
        }
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 10 + static_cast<float>(row.depth) * 18);
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 8);
        disclosure(item, row.has_children, state.collapsed, 16, note);
        ImGui::SameLine();
        ImGui::TextColored(item.is_current ? kAccent : kSecondary, "%s", row_icon(in.kind, item, true).c_str());
        ImGui::SameLine();
        ImGui::BeginGroup();
        ImGui::TextUnformatted(item.name.c_str());
        if (item.is_current) {
          ImGui::SameLine();
          ImGui::TextColored(kAccent, "%s", in.copy.current_label.c_str());
        }
        if (!item.detail.empty()) ImGui::TextColored(kSecondary, "%s", item.detail.c_str());
        if (!item.metadata.empty()) ImGui::TextColored(kTertiary, "%s", item.metadata.c_str());
        ImGui::EndGroup();
        const float right_edge = ImGui::GetWindowContentRegionMax().x;
        if (item.badge_count > 0) {
          ImGui::SameLine(right_edge - 110);
          ImGui::TextColored(kSecondary, "%lld", static_cast<long long>(item.badge_count));
        }
        ImGui::SameLine(right_edge - 70);
        if (button(in.copy.primary_label + "##" + item.id, note, !item.is_current && !in.interaction_disabled) &&
            in.on_select) {
          in.on_select(item);
        }
        if (in.row_actions) {
          ImGui::SameLine();
          in.row_actions(item);
        }
        ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + row_height + 4));
        ImGui::PopID();
      }
      break;
    }
  }
  ImGui::EndChild();
  ImGui::Separator();
  ImGui::TextColored(kTertiary, "Vesk");
  ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 80);
  if (button(in.copy.cancel_label, note, !in.interaction_disabled, ImVec2(80, 0)) && in.on_cancel) in.on_cancel();
  if (!in.interaction_disabled && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape)) && in.on_cancel) {
    in.on_cancel();
  }
  ImGui::End();
}

void draw_destination_menu(const DestinationMenuInputs& in, std::set<std::string>& collapsed,
                           const std::function<void(const std::string&)>& note) {
  ImGui::BeginGroup();
  ImGui::Dummy(ImVec2(260, 0));
  ImGui::TextColored(kSecondary, "%s", in.copy.title.c_str());
  if (in.is_loading) {
    ImGui::SameLine();
    ImGui::TextColored(kSecondary, "%c", "|/-\\"[static_cast<int>(ImGui::GetTime() * 8) % 4]);
  }
  if (in.is_loading && in.items.empty()) {
    ImGui::TextColored(kSecondary, "%s", in.copy.loading_label.c_str());
  } else if (!in.error_message.empty() && in.items.empty()) {
    ImGui::TextColored(kSecondary, "\u26A0 %s", in.error_message.c_str());
    if (in.on_retry) {
      ImGui::SameLine();
      if (button(in.copy.retry_label, note)) in.on_retry();
    }
  }
  for (const auto& row : nalvo::client::destination_tree_rows(in.items, collapsed)) {
    const DestinationItem& item = row.item;
    ImGui::PushID(item.id.c_str());
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + static_cast<float>(row.depth) * 14);
    disclosure(item, row.has_children, collapsed, 14, note);
    ImGui::SameLine();
    const std::string label = std::string(item.is_current ? "\u2713 " : "   ") + row_icon(in.kind, item, false) + " " +
                              item.name + (item.badge_count > 0 ? "  " + std::to_string(item.badge_count) : "") +
                              "##" + item.id;
    if (item.is_current) ImGui::BeginDisabled();
    if (ImGui::Selectable(label.c_str(), false, 0, ImVec2(200, 0)) && in.on_select) in.on_select(item);
    if (item.is_current) ImGui::EndDisabled();
    if (note) note(label);
    if (in.trailing_actions) {
      ImGui::SameLine();
      in.trailing_actions(item);
    }
    ImGui::PopID();
  }
  if (in.on_create) {
    ImGui::Separator();
    if (button("+ " + in.copy.create_label, note)) in.on_create();
  }
  ImGui::EndGroup();
}

}  // namespace vesk::shell
