#pragma once

// Map entries in ascending key order, for the capsule writers whose output must not depend
// on hash order. Text keys compare byte by byte (a prefix before the longer text), ids by
// value. Pointers to the entries, so neither keys nor values are copied or looked up again.

#include <algorithm>
#include <vector>

namespace nalvo::sorted_entries {

template <typename Map>
std::vector<const typename Map::value_type*> by_key(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

}  // namespace nalvo::sorted_entries
