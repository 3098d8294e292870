/*
 * Keeps the list of pickers on screen and carries each from a heap-allocated session to a single
 * callback. The C entry points build a session and fill it, then presenting moves it into a shared
 * presentation and adds that to the list. Every accepted presentation ends in finish_picker, which
 * takes it off the list before reporting the outcome. The list and the window check are
 * function-level statics without a lock, which is why callers must stay on the main thread.
 */
#include "nalvo/client/destination_picker.h"

#include <algorithm>
#include <cstdio>

namespace nalvo::client {
namespace {

std::vector<std::shared_ptr<PickerPresentation>>& presentations() {
  static std::vector<std::shared_ptr<PickerPresentation>> list;
  return list;
}

std::function<bool(void*)>& window_check() {
  static std::function<bool(void*)> check;
  return check;
}

std::string copied(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Works byte by byte; the unsigned char parameter matters because std::tolower is undefined for
// negative values other than EOF, which bytes above 127 can be where char is signed.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// For "  ab " first is 2 and the last kept index is 3, so 3 - 2 + 1 = 2 characters remain. Blank
// text returns early, since substr would throw when started at npos.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

}  // namespace

// Returns a copy, so a caller can loop over it and finish pickers without invalidating its
// iterators.
std::vector<std::shared_ptr<PickerPresentation>> active_picker_presentations() { return presentations(); }

void set_picker_window_check(std::function<bool(void*)> is_window) { window_check() = std::move(is_window); }

void finish_picker(PickerPresentation& presentation, int32_t action, const std::string& id) {
  if (presentation.finished) return;
  // Set before the callback runs, so a callback that finishes the same picker again returns at the
  // check above.
  presentation.finished = true;
  std::fprintf(stderr, "Vesk destination picker: finishing action %d destination %s\n", action, id.c_str());
  // Kept alive until the callback has returned: the list may hold the last reference.
  std::shared_ptr<PickerPresentation> keep;
  auto& list = presentations();
  for (auto it = list.begin(); it != list.end();) {
    if (it->get() == &presentation) {
      keep = *it;
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  // By now the list is no longer being walked and the entry is gone, so the callback may present
  // another picker.
  presentation.window = nullptr;
  if (presentation.callback != nullptr) presentation.callback(presentation.context, action, id.c_str());
}

std::vector<DestinationItem> filter_destination_items(const std::vector<DestinationItem>& items,
                                                      const std::string& search_text) {
  const std::string query = lower(trimmed(search_text));
  if (query.empty()) return items;
  std::vector<DestinationItem> matches;
  for (const DestinationItem& item : items) {
    // Each field is searched on its own, so a query cannot match across the end of one and the
    // start of the next. A matching child is kept even when its parent is filtered out.
    if (lower(item.name).find(query) != std::string::npos || lower(item.detail).find(query) != std::string::npos ||
        lower(item.metadata).find(query) != std::string::npos) {
      matches.push_back(item);
    }
  }
  return matches;
}

}  // namespace nalvo::client

using nalvo::client::PickerPresentation;
using nalvo::client::PickerSession;

extern "C" void* vesk_apple_destination_picker_create(int32_t kind, const char* title, const char* subtitle,
                                                      const char* search_placeholder, const char* loading_label,
                                                      const char* empty_title, const char* error_title,
                                                      const char* primary_label, const char* current_label,
                                                      const char* retry_label, const char* cancel_label,
                                                      const char* create_label) {
  using nalvo::client::copied;
  auto* session = new PickerSession;
  session->kind = nalvo::client::destination_kind_from_raw(kind).value_or(nalvo::client::DestinationKind::project);
  // Filled by position: the order must follow the fields of DestinationCopy, and as all are
  // strings the compiler would not notice a swap.
  session->copy = {copied(title),         copied(subtitle),      copied(search_placeholder), copied(loading_label),
                   copied(empty_title),   copied(error_title),   copied(primary_label),      copied(current_label),
                   copied(retry_label),   copied(cancel_label),  copied(create_label)};
  return session;
}

extern "C" void vesk_apple_destination_picker_add_item(void* session, const char* id, const char* name,
                                                       const char* detail, const char* metadata, int32_t is_current,
                                                       int32_t badge_count, const char* parent_id) {
  if (session == nullptr) return;
  using nalvo::client::copied;
  nalvo::client::DestinationItem item;
  item.id = copied(id);
  item.name = copied(name);
  item.detail = copied(detail);
  item.metadata = copied(metadata);
  item.is_current = is_current != 0;
  item.badge_count = std::max<int32_t>(0, badge_count);
  // An empty parent leaves parent_id unset rather than holding an empty string.
  if (const std::string parent = copied(parent_id); !parent.empty()) item.parent_id = parent;
  static_cast<PickerSession*>(session)->items.push_back(std::move(item));
}

extern "C" void vesk_apple_destination_picker_present(void* session, void* window, void* context,
                                                      VeskDestinationPickerCallback callback) {
  // Owned from the first line, so the early return below frees the session too.
  std::unique_ptr<PickerSession> owned(static_cast<PickerSession*>(session));
  if (owned == nullptr || window == nullptr) {
    if (callback != nullptr) callback(context, 0, nullptr);
    return;
  }
  auto presentation = std::make_shared<PickerPresentation>();
  presentation->session = std::shared_ptr<PickerSession>(std::move(owned));
  presentation->context = context;
  presentation->callback = callback;
  // Listed before the window check, so a refused window goes through finish_picker like any other
  // ending; the callback then runs before this function returns, with an empty id rather than a
  // null one.
  nalvo::client::presentations().push_back(presentation);
  const auto& check = nalvo::client::window_check();
  if (check && !check(window)) {
    nalvo::client::finish_picker(*presentation, 0, "");
    return;
  }
  presentation->window = window;
  std::fprintf(stderr, "Vesk destination picker: presenting %s with %zu items\n",
               presentation->session->copy.title.c_str(), presentation->session->items.size());
}
