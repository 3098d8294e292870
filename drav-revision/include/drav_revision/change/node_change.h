#pragma once
// The change record every comparison reports: what happened to one path (`FileAction`), a bit
// set of change flags, and the two sides of the change, each a node of a state in a
// repository. Also the per-file context the working-tree scan hands to the single-file
// comparison, and the small operations callers run on changes and change lists.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drav_base/types/hash.h"
#include "drav_revision/node/node.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::change {

using node::Node;
using node::NodeFlags;
using state::RepositoryRef;
using state::State;
using state::StateTask;
using util::path::RelativePath;

enum class FileAction : std::uint16_t { Keep = 0, Add = 1, Delete = 2, Move = 3, Copy = 4 };

std::string_view to_string(FileAction action);

// The change flags: staged, dirty and merge marks taken from the node, plus `Modify`.
class Flags {
public:
    constexpr Flags() = default;
    constexpr explicit Flags(std::uint16_t bits) : bits_(bits) {}
    constexpr std::uint16_t bits() const { return bits_; }
    constexpr bool contains(Flags other) const { return (bits_ & other.bits_) == other.bits_; }
    constexpr bool intersects(Flags other) const { return (bits_ & other.bits_) != 0; }
    friend constexpr Flags operator|(Flags a, Flags b) { return Flags(a.bits_ | b.bits_); }
    friend constexpr Flags operator&(Flags a, Flags b) { return Flags(a.bits_ & b.bits_); }
    constexpr Flags& operator|=(Flags o) { return *this = *this | o; }
    friend constexpr bool operator==(Flags, Flags) = default;

    static const Flags None, Modify, Merge, Conflict, ConflictResolved, ConflictAutomerged, ConflictMine,
        ConflictTheirs, Staged, Dirty;

    // The flags a node's marks imply (never `Modify` or `ConflictAutomerged`).
    static Flags from_node_flags(NodeFlags flags);
    // "Flags(Modify | Dirty)"; "Flags(0x0)" when empty.
    std::string to_string() const;

private:
    std::uint16_t bits_ = 0;
};

inline constexpr Flags Flags::None{0x0};
inline constexpr Flags Flags::Modify{0x1};
inline constexpr Flags Flags::Merge{0x2};
inline constexpr Flags Flags::Conflict{0x6};
inline constexpr Flags Flags::ConflictResolved{0xe};
inline constexpr Flags Flags::ConflictAutomerged{0x16};
inline constexpr Flags Flags::ConflictMine{0x26};
inline constexpr Flags Flags::ConflictTheirs{0x46};
inline constexpr Flags Flags::Staged{0x80};
inline constexpr Flags Flags::Dirty{0x100};

// One side of a change. A side without a node (0xFFFFFFFF, flags 0, zero address) still names
// its repository and state.
struct NodeChangeState {
    RepositoryRef repository;
    std::shared_ptr<State> state;
    std::uint32_t node = node::INVALID;
    NodeFlags flags;
    drav_base::Address address;
    std::uint16_t mode = 0;  // the node's mode (bit 0: executable), as the node records it

    static NodeChangeState invalid(RepositoryRef repository, std::shared_ptr<State> state) {
        return NodeChangeState{std::move(repository), std::move(state), node::INVALID, NodeFlags(), {}, 0};
    }
    // The same repository and state without a node.
    NodeChangeState invalid_like() const { return invalid(repository, state); }
    static NodeChangeState of(RepositoryRef repository, std::shared_ptr<State> state, std::uint32_t index,
                              const Node& record) {
        return NodeChangeState{std::move(repository), std::move(state), index, record.node_flags(), record.address,
                               record.mode};
    }
    // Whether `node` names a node other than the root.
    bool holds_node() const { return node != 0 && node != node::INVALID; }
    std::string to_string() const;
};

struct NodeChange {
    FileAction action = FileAction::Keep;
    Flags flags;
    NodeChangeState from;
    NodeChangeState to;
    RelativePath path;                      // for a move, the new path
    std::optional<RelativePath> from_path;  // for a move, the path on the `from` side
    // The mode the realized node takes instead of the `to` node's: a merge that takes one
    // side's content and the other side's executable bit.
    std::optional<std::uint16_t> mode;

    // Whether the change concerns a directory: the `to` node when it names one other than the
    // root, else the `from` node (a link is not a directory).
    StateTask<bool> is_directory() const;
    // Turns the change into the one that undoes it.
    void reverse();
    // Rewrites `path` and `from_path` that begin with the text `layer_path` to lie under
    // `target` (a text prefix test, not a component test).
    void translate_from_layer_path(std::string_view layer_path, std::string_view target);
    std::string to_string() const;
};

// The per-file context of the working-tree scan for one file.
struct FileDiffContext {
    std::optional<Node> node;
    std::optional<std::uint32_t> parent_node;
    RepositoryRef repository;
    std::shared_ptr<State> state;
    std::uint32_t node_index = node::INVALID;
    bool mark_dirty = false;
    // For a working file the scanned state has no node for: the reference state's file at the
    // same path, when the file stands for it (its node left that place and lives nowhere else
    // on disk). The file is then that file changed, not a new one.
    std::optional<NodeChangeState> replaced;

    NodeChangeState invalid_change_state() const { return NodeChangeState::invalid(repository, state); }
    NodeChangeState new_directory_change_state() const { return invalid_change_state(); }
    NodeChangeState new_file_change_state() const {
        NodeChangeState side = invalid_change_state();
        side.flags = NodeFlags::File;
        return side;
    }
    NodeChangeState create_from_change_state() const {
        NodeChangeState side{repository, state, node_index, NodeFlags(), {}, 0};
        if (node) {
            side.flags = node->node_flags();
            side.address = node->address;
            side.mode = node->mode;
        }
        return side;
    }
};

// Reverses every change and the order of the list.
void reverse(std::vector<NodeChange>& changes);
// Byte-wise by `path` as written (unstable).
void sort_by_path(std::vector<NodeChange>& changes);
// By the path of the second change of each pair.
void sort_conflict_by_path(std::vector<std::pair<NodeChange, NodeChange>>& conflicts);

}  // namespace drav_revision::change
