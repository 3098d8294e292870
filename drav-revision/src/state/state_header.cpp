// The state object and its header: accessors, setters and the rule of what marks it dirty.
#include <mutex>

#include "drav_base/allocator/allocator.h"
#include "drav_revision/state/state.h"

namespace drav_revision::state {

using drav_base::Hash;
namespace sf = state_flags;

State::State() = default;

std::shared_ptr<State> State::make() {
    return std::allocate_shared<State>(drav_base::allocator::LibraryAllocator<State>());
}

template <class Update>
void State::update_header(Update update) {
    std::unique_lock lock(header_lock_);
    update(header_);
}

bool State::is_dirty() const {
    std::shared_lock lock(header_lock_);
    return (header_.flags & sf::Dirty) != 0;
}
bool State::is_conflict() const {
    std::shared_lock lock(header_lock_);
    return (header_.flags & sf::Conflict) != 0;
}
bool State::is_merge() const {
    std::shared_lock lock(header_lock_);
    return (header_.flags & sf::Merge) != 0;
}
bool State::is_cherry_pick() const {
    std::shared_lock lock(header_lock_);
    return (header_.flags & sf::CherryPick) != 0;
}
bool State::is_merge_or_cherry_pick_or_revert() const {
    std::shared_lock lock(header_lock_);
    return (header_.flags & (sf::Merge | sf::CherryPick | sf::Revert)) != 0;
}
std::uint64_t State::revision_number() const {
    std::shared_lock lock(header_lock_);
    return header_.revision_number;
}
Hash State::parent_self() const {
    std::shared_lock lock(header_lock_);
    return header_.parent_self;
}
Hash State::parent_other() const {
    std::shared_lock lock(header_lock_);
    return header_.parent_other;
}
std::pair<Hash, Hash> State::parents() const {
    std::shared_lock lock(header_lock_);
    return {header_.parent_self, header_.parent_other};
}
Hash State::metadata_hash() const {
    std::shared_lock lock(header_lock_);
    return header_.metadata_hash;
}
StateData State::header() const {
    std::shared_lock lock(header_lock_);
    return header_;
}

void State::mark_dirty() {
    update_header([](StateData& h) { h.flags |= sf::Dirty; });
}
void State::set_merge_conflict() {
    update_header([](StateData& h) { h.flags |= sf::Dirty | sf::Conflict | sf::Merge; });
}
void State::set_cherry_pick_conflict() {
    update_header([](StateData& h) { h.flags |= sf::Dirty | sf::Conflict | sf::CherryPick; });
}
void State::set_revert_conflict() {
    update_header([](StateData& h) { h.flags |= sf::Dirty | sf::Conflict | sf::Revert; });
}
void State::set_cherry_pick() {
    update_header([](StateData& h) { h.flags |= sf::CherryPick; });
}
void State::set_revert() {
    update_header([](StateData& h) { h.flags |= sf::Revert; });
}
void State::reset_merge_conflict_flags() {
    update_header([](StateData& h) { h.flags &= sf::Dirty; });
}
void State::set_revision_number(std::uint64_t n) {
    update_header([n](StateData& h) {
        if (h.revision_number == n) return;
        h.revision_number = n;
        h.flags |= sf::Dirty;
    });
}
void State::set_parent_self(const Hash& hash) {
    update_header([&](StateData& h) {
        h.parent_self = hash;
        h.flags |= sf::Dirty;
    });
}
void State::set_parent_other(const Hash& hash) {
    update_header([&](StateData& h) {
        h.parent_other = hash;
        // Setting the second parent starts a merge, clearing it ends one; conflict, cherry-pick
        // and revert are left alone either way.
        if (!hash.is_zero())
            h.flags |= sf::Merge | sf::Dirty;
        else
            h.flags = (h.flags & (sf::Conflict | sf::CherryPick | sf::Revert)) | sf::Dirty;
    });
}
void State::set_metadata_hash(const Hash& hash) {
    update_header([&](StateData& h) {
        h.metadata_hash = hash;
        h.flags |= sf::Dirty;
    });
}

Hash State::link_merge_hash() const {
    std::shared_lock lock(header_lock_);
    return header_.link_merge_hash;
}
void State::set_link_merge_hash(const Hash& hash) {
    update_header([&](StateData& h) {
        h.link_merge_hash = hash;
        h.flags |= sf::Dirty;
    });
}
void State::clear_link_merge_state() {
    update_header([](StateData& h) {
        if (h.link_merge_hash.is_zero()) return;
        h.link_merge_hash = Hash();
        h.flags |= sf::Dirty;
    });
}

Hash State::revision() const {
    std::shared_lock lock(inner_lock_);
    return inner_.revision;
}

bool State::has_version_one_header() const {
    std::shared_lock lock(inner_lock_);
    return inner_.version_one_header;
}

std::string State::to_string() const {
    std::shared_lock lock(inner_lock_);
    return "State(" + inner_.revision.to_string() + ")";
}

}  // namespace drav_revision::state
