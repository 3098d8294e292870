// Move detection: a delete and an add whose addresses share a nonzero context become one move.
#include <algorithm>
#include <deque>
#include <unordered_map>

#include "drav_revision/state/diff/diff.h"

namespace drav_revision::state {

namespace {

// Adds and deletes wait in one first-in-first-out queue per key, which pairs exactly as a
// search of one pending list from its oldest entry does.
using Pending = std::unordered_map<drav_base::Context, std::deque<std::size_t>>;

void coalesce(NodeChange& add, NodeChange& del) {
    add.action = FileAction::Move;
    add.from_path = del.path;
    add.from = del.from;
    del.action = FileAction::Keep;
    del.path = RelativePath();
}

}  // namespace

void detect_and_coalesce_moves(std::vector<NodeChange>& changes) {
    Pending adds, deletes;
    for (std::size_t k = 0; k < changes.size(); ++k) {
        NodeChange& change = changes[k];
        if (change.action == FileAction::Add) {
            const drav_base::Context key = change.to.address.context;
            if (key.is_zero()) continue;
            auto it = deletes.find(key);
            if (it != deletes.end() && !it->second.empty()) {
                coalesce(change, changes[it->second.front()]);
                it->second.pop_front();
            } else {
                adds[key].push_back(k);
            }
        } else if (change.action == FileAction::Delete) {
            const drav_base::Context key = change.from.address.context;
            if (key.is_zero()) continue;
            auto it = adds.find(key);
            if (it != adds.end() && !it->second.empty()) {
                coalesce(changes[it->second.front()], change);
                it->second.pop_front();
            } else {
                deletes[key].push_back(k);
            }
        }
    }
    // Leftover deletes of coalesced pairs, and any empty keep already in the list, go; the
    // order of the rest is not kept (callers sort).
    for (std::size_t l = 0; l < changes.size();) {
        if (changes[l].action == FileAction::Keep && changes[l].path.is_root()) {
            if (l + 1 != changes.size()) changes[l] = std::move(changes.back());
            changes.pop_back();
        } else {
            ++l;
        }
    }
}

}  // namespace drav_revision::state
