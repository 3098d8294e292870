// Links in a state: the link list and its changes, resolving a link into the linked
// repository's state, and following a path across links.
#include <cstring>
#include <mutex>

#include "drav_base/log/log.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/path/relative_path.h"
#include "drav_storage/content_hash/hash.h"
#include "link_guard.h"
#include "state_io.h"

namespace drav_revision::state {

namespace rt = drav_base::runtime;
namespace kinds = drav_base::error;
using drav_base::Err;
using drav_base::Hash;
using node::INVALID;
using util::path::RelativePath;

// A link node reuses ordinary fields: its child is a node index in the linked state, its address
// context is the linked repository and its address hash is the linked revision. The record's type
// is not checked here, so callers test is_link first.
NodeLink NodeLink::of_record(const Node& record) {
    return NodeLink{record.child, drav_base::Partition(record.address.context.bytes), record.address.hash};
}

std::string NodeLink::to_string() const {
    return "NodeLink { node: " + std::to_string(node) + ", repository: " + repository.to_string() +
           ", revision: " + revision.to_string() + " }";
}

// Returns the repository and state to read the link's node through; the two belong together. When
// the link is invalid or already points into the given state, the given pair comes back without a
// load.
StateTask<std::pair<RepositoryRef, std::shared_ptr<State>>> resolve_link(NodeLink link, RepositoryRef repository,
                                                                         std::shared_ptr<State> state) {
    using Out = std::pair<RepositoryRef, std::shared_ptr<State>>;
    if (link.is_invalid()) co_return Out(std::move(repository), std::move(state));
    // Both the repository and the revision must match, since another revision of the same
    // repository is a different state.
    if (link.repository.bytes == repository->id().bytes && link.revision == state->revision())
        co_return Out(std::move(repository), std::move(state));
    auto loading = load_linked_state(std::move(repository), link);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Err(std::move(loaded).error());
    co_return Out(loaded.value().repository, loaded.value().state);
}

// ---- the link list -----------------------------------------------------------------------

StateTask<std::vector<LinkReference>> State::stored_link_list(RepositoryRef repository) {
    Hash hash;
    {
        // The lock covers only the copy of the hash and is released before the read is awaited.
        std::shared_lock lock(header_lock_);
        hash = header_.link_list_hash;
    }
    std::vector<LinkReference> links;
    if (hash.is_zero()) co_return links;
    immutable::ReadOptions options = immutable::read_options_from_repository(*repository);
    options.max_size = LINK_LIST_READ_LIMIT;
    auto reading = immutable::read(std::nullopt, options, repository, drav_base::Address::zero_context_hash(hash));
    auto read = co_await std::move(reading);
    if (!read) co_return Err(StateErrors::internal_with_context(std::move(read).error(), "Failed to read state data"));
    const drav_base::Bytes& bytes = read.value();
    // The division rounds down, so trailing bytes that do not make up a whole record are ignored.
    // If a record took 100 bytes, 250 bytes would give 2 links.
    links.resize(bytes.size() / sizeof(LinkReference));
    if (!links.empty()) std::memcpy(static_cast<void*>(links.data()), bytes.data(), links.size() * sizeof(LinkReference));
    co_return links;
}

StateTask<std::vector<LinkReference>> State::link_list(RepositoryRef repository) {
    {
        std::unique_lock lock(inner_lock_);
        // A changed list replaces the stored one as a whole; the two are not merged. A changed
        // list that is empty therefore means there are no links, and the stored list is not
        // consulted.
        if (inner_.modified_links) co_return *inner_.modified_links;
    }
    auto reading = stored_link_list(std::move(repository));
    co_return co_await std::move(reading);
}

// Both the id and the node must match, so links that share an id are told apart by their local
// node. The first match is returned, as a copy.
StateTask<LinkReference> State::link_find(RepositoryRef repository, drav_base::Context id, std::uint32_t node) {
    auto listing = link_list(std::move(repository));
    auto listed = co_await std::move(listing);
    if (!listed) co_return Err(std::move(listed).error());
    for (const LinkReference& link : listed.value())
        if (link.id == id && link.node == node) co_return link;
    co_return Err(StateErrors(kinds::LinkNotFound{}));
}

// Only the branch and signature of the matching link change. The result is the complete list held
// in memory as the changed list, which link_list then returns; nothing is written to storage here.
StateTask<void> State::link_update(RepositoryRef repository, drav_base::Context id, std::uint32_t node,
                                   Hash signature, drav_base::Context branch) {
    DRAV_LOG_DEBUG("drav_revision::state", "Update link with ID " + id.to_string() + ", local node " +
                                               std::to_string(node) + ", new signature " + signature.to_string() +
                                               ", new branch " + branch.to_string());
    auto listing = link_list(std::move(repository));
    auto listed = co_await std::move(listing);
    if (!listed) co_return Err(std::move(listed).error());
    std::unique_lock lock(inner_lock_);
    // A change made meanwhile by another task is kept: the list the state holds now is the
    // one changed.
    std::vector<LinkReference> links = inner_.modified_links ? *inner_.modified_links : std::move(listed).value();
    // The loop works on a copy, so if no link matches, the state's list stays as it was.
    for (LinkReference& link : links) {
        if (link.id == id && link.node == node) {
            link.branch = branch;
            link.signature = signature;
            // The list is moved away while the loop still refers into it, so the return has to
            // follow at once.
            inner_.modified_links = std::move(links);
            co_return StateResult<void>{};
        }
    }
    co_return Err(StateErrors(kinds::LinkNotFound{}));
}

// Replaces the whole list, including any earlier change made by link_update.
void State::set_modified_link_list(std::vector<LinkReference> links) {
    std::unique_lock lock(inner_lock_);
    inner_.modified_links = std::move(links);
}

// ---- paths across links ------------------------------------------------------------------

namespace {

// Walks the path one component at a time and calls itself for the rest of the path after crossing
// a link. The guard is shared by all levels of that recursion and belongs to the method that
// started the walk, which awaits it and so keeps it alive. An empty path gives the start node
// itself.
StateTask<NodeLink> find_from(std::shared_ptr<State> state, RepositoryRef repository, std::string path_text,
                              std::uint32_t start, LinkGuard& guard) {
    RelativePath path = RelativePath::parse(path_text);
    std::uint32_t current = start;
    while (!path.is_root()) {
        const std::string_view component = path.pop_root();
        auto searching = state->find_subnode(repository, current, drav_storage::hash::hash_string(component));
        auto found = co_await std::move(searching);
        if (!found) co_return Err(std::move(found).error());
        current = found.value();
        // A path that ends on a link node gives that node itself.
        if (path.is_root()) break;
        auto reading = state->node(repository, current);
        auto read = co_await std::move(reading);
        if (!read) co_return Err(std::move(read).error());
        const Node record = read.value();
        // An ordinary node just becomes the parent for the next component.
        if (!record.is_link()) continue;
        const NodeLink target = NodeLink::of_record(record);
        // Checked before the load, so a circle is stopped without loading the linked state once
        // more.
        if (auto crossed = guard.cross(target, current, record.parent); !crossed) co_return Err(std::move(crossed).error());
        auto loading = load_linked_state(repository, target);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Err(std::move(loaded).error());
        // The rest of the path is looked up below the link's target node in the linked state. For
        // "a/link/b", only "b" is left here, and the result names the linked repository and
        // revision; "a/link" alone would have ended above with the link node of this state.
        auto following =
            find_from(loaded.value().state, loaded.value().repository, std::string(path.as_str()), target.node, guard);
        co_return co_await std::move(following);
    }
    // Names the repository and revision in which the walk ended, which lets callers tell whether a
    // link was crossed.
    co_return NodeLink{current, drav_base::Partition(repository->id().bytes), state->revision()};
}

}  // namespace

// Starts at node 0 with a new guard for this call. The state must already be owned by a shared
// pointer, because the walk takes shared ownership of it.
StateTask<NodeLink> State::find_node_link(RepositoryRef repository, std::string path) {
    LinkGuard guard;
    auto finding = find_from(shared_from_this(), std::move(repository), std::move(path), 0, guard);
    co_return co_await std::move(finding);
}

StateTask<NodeLink> State::find_relative_node_link(RepositoryRef repository, std::string path, std::uint32_t start) {
    LinkGuard guard;
    auto finding = find_from(shared_from_this(), std::move(repository), std::move(path), start, guard);
    co_return co_await std::move(finding);
}

// Tries ever shorter parents of the path, so the nearest matching link wins. For "a/b/c" it tries
// "a/b" and then "a"; the full path and the root are not tried.
StateTask<std::uint32_t> State::find_link_parent_node(RepositoryRef repository, std::string path,
                                                      drav_base::Context repository_id) {
    RelativePath remaining = RelativePath::parse(path);
    const Hash own_revision = revision();
    while (true) {
        if (remaining.is_root()) break;
        remaining.pop();
        if (remaining.is_root()) break;
        auto finding = find_node_link(repository, std::string(remaining.as_str()));
        auto found = co_await std::move(finding);
        // A parent that cannot be found or read is passed over, whatever the reason, and the
        // search goes on with the next shorter one. If none matches, the result is NodeNotFound.
        if (!found) continue;
        const NodeLink at = found.value();
        if (at.node == 0 || at.node == INVALID) continue;
        // Only a link node of this state is an answer; a node reached through a link lies in
        // another state.
        if (at.repository.bytes != repository->id().bytes || at.revision != own_revision) continue;
        auto reading = node(repository, at.node);
        auto read = co_await std::move(reading);
        if (!read) continue;
        if (read.value().is_link() && read.value().address.context == repository_id) co_return at.node;
    }
    co_return Err(StateErrors(kinds::NodeNotFound{}));
}

}  // namespace drav_revision::state
