#include "nalvo/client/destination_tree.h"

#include <functional>
#include <map>

namespace nalvo::client {

std::optional<DestinationKind> destination_kind_from_raw(std::int32_t raw) {
  if (raw == 0) return DestinationKind::project;
  if (raw == 1) return DestinationKind::workspace;
  return std::nullopt;
}

std::vector<DestinationTreeRow> destination_tree_rows(const std::vector<DestinationItem>& items,
                                                      const std::set<std::string>& collapsed) {
  std::set<std::string> ids;
  for (const DestinationItem& item : items) ids.insert(item.id);
  std::map<std::string, std::vector<const DestinationItem*>> children;
  std::vector<const DestinationItem*> roots;
  for (const DestinationItem& item : items) {
    if (item.parent_id && *item.parent_id != item.id && ids.count(*item.parent_id) != 0) {
      children[*item.parent_id].push_back(&item);
    } else {
      roots.push_back(&item);
    }
  }
  const std::vector<const DestinationItem*> none;
  const auto children_of = [&](const std::string& id) -> const std::vector<const DestinationItem*>& {
    const auto found = children.find(id);
    return found == children.end() ? none : found->second;
  };
  std::vector<DestinationTreeRow> rows;
  std::set<std::string> visited;
  std::function<void(const DestinationItem&)> mark = [&](const DestinationItem& item) {
    if (!visited.insert(item.id).second) return;
    for (const DestinationItem* child : children_of(item.id)) mark(*child);
  };
  std::function<void(const DestinationItem&, std::int64_t)> walk = [&](const DestinationItem& item,
                                                                       std::int64_t depth) {
    if (!visited.insert(item.id).second) return;
    const std::vector<const DestinationItem*>& kids = children_of(item.id);
    rows.push_back({item, depth, !kids.empty()});
    for (const DestinationItem* child : kids) {
      if (collapsed.count(item.id) != 0) {
        mark(*child);
      } else {
        walk(*child, depth + 1);
      }
    }
  };
  for (const DestinationItem* root : roots) walk(*root, 0);
  for (const DestinationItem& item : items) {
    if (visited.count(item.id) == 0) walk(item, 0);
  }
  return rows;
}

}  // namespace nalvo::client
