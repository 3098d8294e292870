#pragma once
// The links one file stage or unstage call crosses. Every task of the call that walks into a
// link continues on the one linked state the tracker holds for it, so their changes land in the
// same state; a link whose linked state changed is marked, and at the end of the call each
// marked link's state is written again and its link re-pinned.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "drav_base/types/hash.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::state {
class State;
}

namespace drav_revision::link {

// One tracked link: where the walk reached it, the linked repository and the repository whose
// state holds the link node, and the linked state the call changes. `state` takes no part in
// equality: every task crossing one link shares the state registered first.
struct LinkContext {
    util::path::RelativePath path;
    std::shared_ptr<state::State> state;
    drav_base::Context repository_id;
    drav_base::Context parent_repository_id;
    std::uint32_t node = 0;

    bool operator==(const LinkContext& other) const;
};

// A keyed hash of a context's identity fields; the keys are drawn when a tracker is made.
struct LinkContextHash {
    std::uint64_t k0;
    std::uint64_t k1;
    std::size_t operator()(const LinkContext& context) const;
};

class LinkTracker {
public:
    static std::shared_ptr<LinkTracker> make();

    // Registers a link, unmarked. A link already tracked keeps its entry, its state and its mark.
    void add_link(LinkContext context);
    // Marks every tracked link into `repository` (the same repository may be linked at
    // several paths).
    void on_node_changed(const drav_base::Context& repository);
    // A tracked link into `repository`, if any; which one when several are is not defined.
    std::optional<LinkContext> find_link_context(const drav_base::Context& repository) const;
    bool has_modifications() const;
    // The marked links; the marks stay.
    std::vector<LinkContext> get_links_needing_rehash() const;

private:
    LinkTracker();
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<LinkContext, bool, LinkContextHash> links;
    };
    static constexpr std::size_t kShards = 8;
    std::size_t shard_of(const LinkContext& context) const;

    LinkContextHash hasher_{0, 0};
    std::array<Shard, kShards> shards_;
};

using LinkTrackerRef = std::shared_ptr<LinkTracker>;

}  // namespace drav_revision::link
