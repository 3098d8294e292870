#pragma once

// The pickers' value types: the kind of list, one destination, a picker's texts, and one
// visible row of the destination tree; and the flattening of a list whose parent links make a
// forest into the rows to show for a set of collapsed ids. Plain values, pure functions.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nalvo/client/destination_lists.h"

namespace nalvo::client {

// Nothing for any other raw value.
std::optional<DestinationKind> destination_kind_from_raw(std::int32_t raw);

struct DestinationItem {
  std::string id;
  std::string name;
  std::string detail;    // for projects the scene path
  std::string metadata;  // for projects the user's role
  bool is_current = false;
  std::int64_t badge_count = 0;
  std::optional<std::string> parent_id;
  friend bool operator==(const DestinationItem&, const DestinationItem&) = default;
};

struct DestinationTreeRow {
  DestinationItem item;
  std::int64_t depth = 0;
  bool has_children = false;  // at least one child in the list, shown or not
  const std::string& id() const { return item.id; }
  friend bool operator==(const DestinationTreeRow&, const DestinationTreeRow&) = default;
};

// Depth-first pre-order, children in list order. Items whose parent is absent, themselves or
// not in the list are roots; members of parent cycles (and what hangs below them) start at
// depth 0 where the list first names one; a repeated id gives one row; collapsed items hide
// their descendants.
std::vector<DestinationTreeRow> destination_tree_rows(const std::vector<DestinationItem>& items,
                                                      const std::set<std::string>& collapsed);

}  // namespace nalvo::client
