// Marking paths dirty: user paths made repository-relative, each path judged against the disk,
// the current state and the staged state (modify, add, delete, discard or walk), and the staged
// state written back once when anything was dirtied.
#include <sys/stat.h>

#include "dirty_steps.h"
#include "drav_base/log/log.h"
#include "drav_revision/filter/filter.h"
#include "drav_revision/interface/path_events.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_storage/local/long_path.h"
#include "staged_write_back.h"

namespace drav_revision::file::dirty {

using drav_base::Err;
using drav_base::Hash;

namespace {

// dirty_path combines this answer with the lookups in the two states to choose what to do.
enum class OnDisk { absent, file, directory };

// What the disk holds at a path. A symbolic link is read as its target, but a link to a
// directory is taken as absent: it is never walked, so a walk cannot leave the tree or loop.
OnDisk on_disk(const std::filesystem::path& path) {
    // The first status call looks at the link itself and the second at its target. A dangling link
    // fails the second call and is absent. Whatever else exists and is not a directory counts as a
    // file.
    struct stat metadata{};
    if (drav_storage::local::path_status(path.c_str(), &metadata, false) != 0) return OnDisk::absent;
    if (S_ISLNK(metadata.st_mode)) {
        if (drav_storage::local::path_status(path.c_str(), &metadata, true) != 0 || S_ISDIR(metadata.st_mode)) return OnDisk::absent;
        return OnDisk::file;
    }
    return S_ISDIR(metadata.st_mode) ? OnDisk::directory : OnDisk::file;
}

// The node a lookup found in the working copy's own state; none when the lookup failed or the
// path lies below a link (its node belongs to another repository's state).
DirtyTask<std::optional<std::uint32_t>> own_node(const DirtyRun& run, const std::shared_ptr<State>& state,
                                                  const RelativePath& path) {
    using Out = DirtyResult<std::optional<std::uint32_t>>;
    // A failed lookup is folded into an empty optional, so this task never yields an error and
    // callers may take value() without a check.
    auto finding = state->find_node_link(run.repository, std::string(path.as_str()));
    auto found = co_await std::move(finding);
    if (!found || found.value().node == node::INVALID) co_return Out(std::nullopt);
    co_return Out(std::optional<std::uint32_t>(found.value().node));
}

// Tells from the repository id on the found node whether the path leads into another repository. A
// path that is not found gives false, and no error is ever returned.
DirtyTask<bool> below_link(const DirtyRun& run, const std::shared_ptr<State>& state, const RelativePath& path) {
    auto finding = state->find_node_link(run.repository, std::string(path.as_str()));
    auto found = co_await std::move(finding);
    co_return DirtyResult<bool>(found && found.value().node != node::INVALID &&
                                found.value().repository.bytes != run.repository->id().bytes);
}

// The staged node of the parent directory, adding missing directories marked Dirty alone in
// the caller's spelling. The directory above the first one added is marked Dirty, so that the
// dirty-path collection reaches the new ones from the root.
DirtyTask<std::uint32_t> ensure_dirty_parent_dirs(const DirtyRun& run, std::string_view parent) {
    using Out = DirtyResult<std::uint32_t>;
    // Node 0 is the root, where the descent starts. For "a/b/c" with only "a" present, the loop
    // finds "a", marks it Dirty, adds "b" below it and then "c" below "b", and returns the node of
    // "c".
    std::uint32_t current = 0;
    bool marked_above = false;
    std::size_t start = 0;
    while (start < parent.size()) {
        std::size_t end = parent.find('/', start);
        if (end == std::string_view::npos) end = parent.size();
        const std::string name(parent.substr(start, end - start));
        start = end + 1;
        // Empty segments are skipped, so "a//b" leads to the same node as "a/b".
        if (name.empty()) continue;
        const std::uint64_t hash = drav_storage::hash::hash_string(name);
        auto looking = run.staged->find_subnode(run.repository, current, hash);
        auto looked = co_await std::move(looking);
        if (looked) {
            current = looked.value();
            continue;
        }
        // This is done at most once: directories added further down are created with the Dirty
        // flag already set. When the first missing directory sits right below the root there is
        // nothing to mark here.
        if (!marked_above && current != 0) {
            auto marking = run.staged->node_mark_dirty(run.repository, current, NodeFlags::Dirty, false);
            auto marked = co_await std::move(marking);
            if (!marked) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(marked).error(), "Failed to create parent directory for dirty add")));
        }
        marked_above = true;
        Node record{};
        record.flags = NodeFlags::Dirty.bits();
        record.name_hash = hash;
        auto adding = run.staged->node_add(run.repository, current, name, record);
        auto added = co_await std::move(adding);
        if (!added) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(added).error(), "Failed to create parent directory for dirty add")));
        current = added.value();
    }
    co_return Out(current);
}

// A file or directory new to the current state. A node the staged state already has (an
// addition dirtied or staged before) is marked again instead of getting a twin.
DirtyTask<void> dirty_add(DirtyRun run, RelativePath path, std::optional<std::uint32_t> staged_node,
                          bool directory) {
    using Out = DirtyResult<void>;
    // The File flag is what tells an added file from an added directory in the node record.
    const NodeFlags flags = directory ? NodeFlags::DirtyAdd : NodeFlags::DirtyAdd | NodeFlags::File;
    if (staged_node) {
        auto marking = run.staged->node_mark_dirty(run.repository, *staged_node, flags, true);
        auto marked = co_await std::move(marking);
        if (!marked) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(marked).error(), "Failed to mark node as dirty")));
    } else {
        // Without a parent path the node goes right below the root, node 0.
        std::uint32_t parent = 0;
        const std::string_view parent_path = path.parent().value_or(std::string_view());
        if (!parent_path.empty()) {
            auto ensuring = ensure_dirty_parent_dirs(run, parent_path);
            auto ensured = co_await std::move(ensuring);
            if (!ensured) co_return Out(Err(std::move(ensured).error()));
            parent = ensured.value();
        }
        const std::string name(path.name());
        Node record{};
        record.flags = flags.bits();
        record.name_hash = drav_storage::hash::hash_string(name);
        auto adding = run.staged->node_add(run.repository, parent, name, record);
        auto added = co_await std::move(adding);
        if (!added) {
            co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(added).error(),
                                        directory ? "Failed to add dirty directory node" : "Failed to add dirty node")));
        }
        // ensure_dirty_parent_dirs marks an existing directory only when it has to add one below
        // it. Adding "src/x.c" where "src" already exists marks nothing there, so the parent is
        // marked here.
        auto marking = run.staged->node_mark_dirty(run.repository, parent, NodeFlags::Dirty, false);
        auto marked = co_await std::move(marking);
        if (!marked) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(marked).error(), "Failed to propagate dirty to parent")));
    }
    // Marking an existing addition again counts as well, which makes the total non-zero and so
    // leads to a write. Copies of DirtyRun share the counters through a pointer.
    run.counts->added.fetch_add(1, std::memory_order_relaxed);
    if (!directory) co_return Out();
    // dirty_path, the one caller, has already checked that this path is available, so value() is
    // used directly below. The walk comes last, when the directory has its own node in the staged
    // state.
    const auto root = run.repository->require_path();
    auto walking = dirty_directory(run, path, path.to_absolute_path(root.value()));
    co_return co_await std::move(walking);
}

}  // namespace

// With force, or when the repository has no filter, the built-in rules alone decide and report has
// no effect. Otherwise report chooses which of two filter calls is made with the same arguments.
bool excluded(const DirtyRun& run, const RelativePath& path, bool is_directory, bool report) {
    if (run.force) return filter::Filter::builtin_excludes(path, is_directory);
    const auto& filter = run.repository->filter();
    if (!filter) return filter::Filter::builtin_excludes(path, is_directory);
    return report ? filter->emit_excludes(path, is_directory, 3) : filter->excludes(path, is_directory, 3);
}

// Judges one path by three facts: what is on disk, whether the current state has it and whether
// the staged state has it. On disk but not in the current state means an addition, a file in the
// current state a modification, and a known directory a walk. When the disk has nothing, a path in
// the current state is a deletion, one only in the staged state is an addition to discard, and one
// in neither is left alone without error.
DirtyTask<void> dirty_path(DirtyRun run, RelativePath path) {
    using Out = DirtyResult<void>;
    const auto root = run.repository->require_path();
    if (!root) co_return Out(Err(DirtyError(kinds::InvalidArguments{root.error()})));
    {
        // This comes before the disk is looked at, so a path inside a link ends without a mark or
        // a count.
        auto checking = below_link(run, run.staged, path);
        auto below = co_await std::move(checking);
        if (below.value()) co_return Out();  // link contents are staged through the link
    }
    const OnDisk disk = on_disk(path.to_absolute_path(root.value()));
    auto in_current_lookup = own_node(run, run.current, path);
    const std::optional<std::uint32_t> in_current = (co_await std::move(in_current_lookup)).value();
    auto in_staged_lookup = own_node(run, run.staged, path);
    const std::optional<std::uint32_t> in_staged = (co_await std::move(in_staged_lookup)).value();

    if (disk == OnDisk::directory) {
        // A directory that either state knows gets no new node; only its contents are walked.
        if (!in_current && !in_staged) {
            auto adding = dirty_add(run, path, std::nullopt, true);
            co_return co_await std::move(adding);
        }
        auto walking = dirty_directory(run, path, path.to_absolute_path(root.value()));
        co_return co_await std::move(walking);
    }
    if (disk == OnDisk::file) {
        // A file known to the staged state alone remains an addition however often it is dirtied.
        // Its node is passed on so that it is marked again.
        if (!in_current) {
            auto adding = dirty_add(run, path, in_staged, false);
            co_return co_await std::move(adding);
        }
        // The staged node wins when there is one. Otherwise the index from the current state is
        // used on the staged state, which relies on both numbering that node alike. The file's
        // content is not compared here: being named is enough to mark it modified.
        const std::uint32_t index = in_staged ? *in_staged : *in_current;
        auto marking = run.staged->node_mark_dirty(run.repository, index, NodeFlags::DirtyModify, true);
        auto marked = co_await std::move(marking);
        if (!marked) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(marked).error(), "Failed to mark node as dirty")));
        run.counts->modified.fetch_add(1, std::memory_order_relaxed);
        co_return Out();
    }
    if (in_current || in_staged) {
        // A name is one node whatever its case: a path marked in another spelling than the
        // state's (a mark carried over a merge or a switch that gave the user's empty folder the
        // other side's spelling) means that node as it stands on disk, not its deletion.
        const std::shared_ptr<State>& state = in_staged ? run.staged : run.current;
        // For example, the path "Docs/a.txt" may find a node whose own path is "docs/a.txt". If
        // that spelling exists on disk, the whole judgement is made again with it. This has to
        // come before the deletion below, or the node would be marked deleted while its file is
        // still there. A failed path lookup falls through to the cases below.
        auto naming = state->node_path(run.repository, in_staged ? *in_staged : *in_current);
        auto named = co_await std::move(naming);
        if (named && named.value() != path.as_str()) {
            RelativePath spelled = RelativePath::parse(named.value());
            // Going on only when the other spelling is present keeps the call from repeating: the
            // nested call finds something on disk and takes one of the branches above.
            if (on_disk(spelled.to_absolute_path(root.value())) != OnDisk::absent) {
                auto marking = dirty_path(run, std::move(spelled));
                co_return co_await std::move(marking);
            }
        }
    }
    // Being in the current state decides, even when the staged state has the path too: a committed
    // path that has gone is a deletion, not an addition taken back.
    if (in_current) {
        const std::uint32_t index = in_staged ? *in_staged : *in_current;
        auto deleting = dirty_delete(run, path, index);
        co_return co_await std::move(deleting);
    }
    // Only the staged state knows the path, so there is nothing committed to delete and the
    // pending addition is dropped.
    if (in_staged) {
        auto discarding = discard_reverted_add(run, *in_staged);
        co_return co_await std::move(discarding);
    }
    co_return Out();
}

namespace {

// Marks each path not filtered out; the number of paths marked.
DirtyTask<std::uint64_t> mark_paths(const DirtyRun& run, std::vector<RelativePath> paths) {
    using Out = DirtyResult<std::uint64_t>;
    // The first failure stops the loop. Marks made before it are not written, because both callers
    // return the error ahead of their write step.
    for (RelativePath& path : paths) {
        if (excluded(run, path, true, true)) continue;
        auto marking = dirty_path(run, std::move(path));
        auto marked = co_await std::move(marking);
        if (!marked) co_return Out(Err(std::move(marked).error()));
    }
    // The counters are read after the last path has been awaited. The total can differ from the
    // number of paths given, since an added directory counts itself and its walk shares the same
    // counters.
    const std::uint64_t modified = run.counts->modified.load();
    const std::uint64_t added = run.counts->added.load();
    const std::uint64_t deleted = run.counts->deleted.load();
    const std::uint64_t total = modified + added + deleted;
    DRAV_LOG_DEBUG(kTarget, "Dirtied " + std::to_string(total) + " paths: " + std::to_string(modified) +
                                " modified, " + std::to_string(added) + " added, " + std::to_string(deleted) +
                                " deleted");
    co_return Out(total);
}

}  // namespace

// Marks paths in the working copy's staged state and returns the resulting revision hash. The
// order is load, mark, then write, and the write is reached only when marking succeeded and
// something was counted.
DirtyTask<Hash> dirty_relative_paths(RepositoryRef repository, std::vector<RelativePath> paths) {
    using Out = DirtyResult<Hash>;
    auto loading = State::deserialize_current_and_staged(repository);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(loaded).error(), "Failed to deserialize revision state")));
    DirtyRun run;
    run.repository = repository;
    run.current = loaded.value().current;
    // Without a staged state the marks go into the loaded current state, and both pointers then
    // name one object.
    run.staged = loaded.value().staged ? loaded.value().staged : run.current;
    run.counts = std::make_shared<DirtyCounts>();
    run.force = force_flag();
    // Taken before any marking, as the staged state may be this same object.
    const Hash current_revision = run.current->revision();
    auto marking = mark_paths(run, std::move(paths));
    auto marked = co_await std::move(marking);
    if (!marked) co_return Out(Err(std::move(marked).error()));
    // With nothing counted no write takes place, and the caller gets the revision the staged state
    // already had.
    if (marked.value() == 0) co_return Out(run.staged->revision());
    auto writing = staged_write_back<DirtyError>(repository, run.staged, current_revision, AnchorWrite::unless_current);
    co_return co_await std::move(writing);
}

// Works like dirty_relative_paths but starts from a given revision, takes no account of an
// existing staged state and does not go through staged_write_back. It serializes the marked copy
// and leaves it to the caller to use the returned hash.
DirtyTask<Hash> dirty_relative_paths_on(RepositoryRef repository, Hash revision, std::vector<RelativePath> paths) {
    using Out = DirtyResult<Hash>;
    auto loading = State::deserialize(repository, revision);
    auto current = co_await std::move(loading);
    if (!current) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(current).error(), "Failed to deserialize revision state")));
    // The marks go into a copy of its own, so that the revision's state is left as it is stored.
    auto copying = State::deserialize(repository, revision);
    auto staged = co_await std::move(copying);
    if (!staged) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(staged).error(), "Failed to deserialize revision state")));
    DirtyRun run;
    run.repository = repository;
    // Lookups in current keep answering for the revision as stored, so a path added earlier in
    // this run is not mistaken for one the revision holds.
    run.current = current.value();
    run.staged = staged.value();
    run.counts = std::make_shared<DirtyCounts>();
    run.force = force_flag();
    auto marking = mark_paths(run, std::move(paths));
    auto marked = co_await std::move(marking);
    if (!marked) co_return Out(Err(std::move(marked).error()));
    // A default hash tells the caller that nothing was dirtied and no state was written, unlike
    // dirty_relative_paths, which returns the staged revision in that case.
    if (marked.value() == 0) co_return Out(Hash());
    // The copy still carries the revision's own number, parents and metadata. They are replaced
    // before serializing so that the new state stands as an unnumbered child of that revision,
    // with no second parent and no metadata.
    run.staged->set_revision_number(0);
    run.staged->set_parent_self(revision);
    run.staged->set_parent_other(Hash());
    run.staged->set_metadata_hash(Hash());
    auto writing = run.staged->serialize(repository);
    auto written = co_await std::move(writing);
    if (!written) co_return Out(Err(drav_error_set::forward_error<DirtyError>(std::move(written).error(), "Failed to serialize staged revision state")));
    co_return Out(written.value());
}

// Entry point for paths as the user gave them. Only success or failure is passed on; the hash from
// dirty_relative_paths is dropped.
DirtyTask<void> dirty(RepositoryRef repository, std::vector<std::string> user_paths) {
    using Out = DirtyResult<void>;
    const auto root = repository->require_path();
    if (!root) co_return Out(Err(DirtyError(kinds::InvalidArguments{root.error()})));
    std::vector<RelativePath> paths;
    for (const std::string& user_path : user_paths) {
        auto relative = RelativePath::new_from_user_path(root.value(), std::filesystem::path(user_path));
        if (!relative) {
            // A path that cannot be made relative to the repository is reported and skipped, and
            // the others are still marked. If none is left, the empty list leads to a total of
            // zero and no write.
            interface::send_path_ignored(user_path);
            continue;
        }
        paths.push_back(std::move(relative).value());
    }
    auto marking = dirty_relative_paths(std::move(repository), std::move(paths));
    auto marked = co_await std::move(marking);
    if (!marked) co_return Out(Err(std::move(marked).error()));
    co_return Out();
}

// Hands the state code two callbacks, so that it can collect dirty paths and mark them again
// without calling this namespace directly. Neither lambda captures anything, so their tasks do not
// depend on the lifetime of the closure objects.
state::StagedRebaseServices staged_rebase_services() {
    state::StagedRebaseServices services;
    // This one is a plain function that returns the inner task, not a coroutine. The caller must
    // keep the output vector alive until that task has finished.
    services.collect_dirty_paths = [](std::shared_ptr<state::State> s, state::RepositoryRef repository,
                                      std::uint32_t node, util::path::RelativePathBuf path,
                                      std::vector<util::path::RelativePath>& out) -> state::StateTask<void> {
        return state::collect_dirty_paths(std::move(s), std::move(repository), node,
                                          util::path::RelativePath::parse(path.as_str()), out);
    };
    services.dirty_relative_paths = [](state::RepositoryRef repository,
                                       std::vector<util::path::RelativePath> paths) -> state::StateTask<void> {
        // The state code knows the repository by a more general type, while marking needs the
        // working copy's context. The cast yields null for any other kind of repository, which is
        // returned as an error.
        auto context = std::dynamic_pointer_cast<repository::RepositoryContext>(repository);
        if (!context) co_return Err(state::StateErrors::internal("marking dirty paths needs a working copy"));
        auto marking = dirty_relative_paths(std::move(context), std::move(paths));
        auto marked = co_await std::move(marking);
        // The two sides use different error types, so the failure is converted here. On success
        // the new revision hash is left out, as the callback returns no value.
        if (!marked) {
            co_return Err(drav_error_set::forward_error<state::StateErrors>(std::move(marked).error(),
                                                                           "marking dirty paths"));
        }
        co_return drav_base::Result<void, state::StateErrors>();
    };
    return services;
}

}  // namespace drav_revision::file::dirty
