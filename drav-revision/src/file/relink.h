#pragma once
// Moving a node of a staged state under another directory and name, as dirty move and stage
// move record a move made on disk: the node leaves its old parent's child chain, becomes the
// first child of the new parent and takes the new name; its index, content and children stay.
#include <optional>
#include <source_location>
#include <string>

#include "drav_revision/state/state.h"
#include "drav_storage/content_hash/hash.h"

namespace drav_revision::file {

struct RelinkTexts {
    const char* block;         // a node block that cannot be read
    const char* walk;          // a broken sibling chain
    const char* nametable;     // the name table that cannot be read
    const char* name_store;    // the new name that cannot be stored
    bool missing_is_error;     // the node absent from its old parent's chain fails the move
};

namespace relink_detail {

// Rewrites one record in place under its block's write lock.
template <class Set, class Change>
drav_base::runtime::Task<drav_base::Result<void, Set>> rewrite(state::RepositoryRef repository,
                                                                std::shared_ptr<state::State> state,
                                                                std::uint32_t index, Change change, const char* text,
                                                                std::source_location where) {
    using Out = drav_base::Result<void, Set>;
    auto loading = state->block(repository, node::block_of(index));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(drav_base::Err(drav_error_set::forward_error<Set>(std::move(loaded).error(), text, where)));
    bool newly;
    {
        auto writer = loaded.value()->write();
        change(writer.node(node::slot_of(index)));
        newly = !writer.set_modified();
    }
    if (newly) state->block_modified(loaded.value(), node::block_of(index));
    state->mark_dirty();
    co_return Out();
}

}  // namespace relink_detail

// Whether `node` lies on the way from `start` up to the root: a directory moved there would
// end up below itself. The climb is bounded by the number of slots the state has.
template <class Set>
drav_base::runtime::Task<drav_base::Result<bool, Set>> is_ancestor_or_self(state::RepositoryRef repository,
                                                                            std::shared_ptr<state::State> state,
                                                                            std::uint32_t node, std::uint32_t start,
                                                                            const char* text,
                                                                            std::source_location where = std::source_location::current()) {
    using Out = drav_base::Result<bool, Set>;
    std::uint64_t budget = (state->block_count() + 1) * node::NODES_PER_BLOCK;
    for (std::uint32_t current = start; current != node::INVALID && budget != 0; --budget) {
        if (current == node) co_return Out(true);
        if (current == 0) break;
        auto reading = state->node(repository, current);
        auto read = co_await std::move(reading);
        if (!read) co_return Out(drav_base::Err(drav_error_set::forward_error<Set>(std::move(read).error(), text, where)));
        current = read.value().parent;
    }
    co_return Out(false);
}

// Moves node `index` (whose record is `moved`) under `new_parent`, named `new_name` when given.
template <class Set>
drav_base::runtime::Task<drav_base::Result<void, Set>> relink_node(state::RepositoryRef repository,
                                                                    std::shared_ptr<state::State> state,
                                                                    std::uint32_t index, node::Node moved,
                                                                    std::uint32_t new_parent,
                                                                    std::optional<std::string> new_name,
                                                                    RelinkTexts texts,
                                                                    std::source_location where = std::source_location::current()) {
    using Out = drav_base::Result<void, Set>;
    using drav_base::Err;
    const std::uint32_t old_parent = moved.parent;
    std::uint32_t sibling = moved.sibling;
    if (old_parent != new_parent) {
        auto parent_reading = state->node(repository, old_parent);
        auto parent_read = co_await std::move(parent_reading);
        if (!parent_read) co_return Out(Err(drav_error_set::forward_error<Set>(std::move(parent_read).error(), texts.block, where)));
        if (parent_read.value().child == index) {
            auto rewriting = relink_detail::rewrite<Set>(
                repository, state, old_parent, [&](node::Node& n) { n.child = moved.sibling; }, texts.block, where);
            auto rewritten = co_await std::move(rewriting);
            if (!rewritten) co_return Out(Err(std::move(rewritten).error()));
        } else {
            node::NodeWalk walk = node::NodeWalk::start(old_parent);
            std::uint32_t member = parent_read.value().child;
            bool unlinked = false;
            while (node::is_link_to_node(member)) {
                auto member_reading = state->node(repository, member);
                auto member_read = co_await std::move(member_reading);
                if (!member_read) co_return Out(Err(drav_error_set::forward_error<Set>(std::move(member_read).error(), texts.block, where)));
                if (auto step = node::walk_step(member_read.value(), member, old_parent, walk); !step) {
                    co_return Out(Err(drav_error_set::forward_error<Set>(std::move(step).error(), texts.walk, where)));
                }
                if (member_read.value().sibling == index) {
                    auto rewriting = relink_detail::rewrite<Set>(
                        repository, state, member, [&](node::Node& n) { n.sibling = moved.sibling; }, texts.block, where);
                    auto rewritten = co_await std::move(rewriting);
                    if (!rewritten) co_return Out(Err(std::move(rewritten).error()));
                    unlinked = true;
                    break;
                }
                member = member_read.value().sibling;
            }
            if (!unlinked && texts.missing_is_error) {
                co_return Out(Err(Set::internal("Node not found in child node list, inconsistent repository state")));
            }
        }
        auto new_parent_reading = state->node(repository, new_parent);
        auto new_parent_read = co_await std::move(new_parent_reading);
        if (!new_parent_read) co_return Out(Err(drav_error_set::forward_error<Set>(std::move(new_parent_read).error(), texts.block, where)));
        sibling = new_parent_read.value().child;
        auto rewriting = relink_detail::rewrite<Set>(
            repository, state, new_parent, [&](node::Node& n) { n.child = index; }, texts.block, where);
        auto rewritten = co_await std::move(rewriting);
        if (!rewritten) co_return Out(Err(std::move(rewritten).error()));
    }
    auto loading = state->block_with_nametable(repository, node::block_of(index));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<Set>(std::move(loaded).error(), texts.nametable, where)));
    bool newly;
    {
        auto writer = loaded.value()->write();
        node::Node& record = writer.node(node::slot_of(index));
        if (new_name) {
            auto storing = writer.node_name_store(*new_name, record.name_offset, record.name_length);
            if (!storing) co_return Out(Err(drav_error_set::forward_error<Set>(std::move(storing).error(), texts.name_store, where)));
            record.name_offset = storing.value().first;
            record.name_length = storing.value().second;
            record.name_hash = drav_storage::hash::hash_string(*new_name);
        }
        record.parent = new_parent;
        record.sibling = sibling;
        newly = !writer.set_modified();
    }
    if (newly) state->block_modified(loaded.value(), node::block_of(index));
    state->mark_dirty();
    co_return Out();
}

}  // namespace drav_revision::file
