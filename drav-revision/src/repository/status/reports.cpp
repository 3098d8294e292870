// The change reports of a status run: staged changes (current against staged state, with the
// check of dirty marks against the files), working-tree changes (a scan that marks what it
// finds) and the records and counters they share.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <unordered_set>

#include "drav_base/log/log.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/path_events.h"
#include "drav_revision/state/diff/diff.h"
#include "drav_storage/local/long_path.h"
#include "status_phases.h"

namespace drav_revision::repository::status {

namespace rt = drav_base::runtime;
using change::FileAction;
using change::Flags;
using change::NodeChange;
using drav_base::Err;
using node::NodeFlags;
using util::path::RelativePath;

namespace {

constexpr const char* kTarget = "drav_revision::repository::status";

bool real(std::uint32_t index) { return index != 0 && index != node::INVALID; }

StatusError no_working_tree() { return StatusError(kinds::InvalidArguments{"repository context has no working-tree path"}); }

// Whether a dirty change still differs from its file; clears the marks of one that does not.
StatusTask<bool> dirty_change_is_modified(const std::shared_ptr<RepositoryContext>& repository, const NodeChange& c) {
    using Out = StatusResult<bool>;
    if (c.action != FileAction::Keep) co_return Out(true);
    if (!real(c.to.node)) co_return Out(true);
    auto reading = c.to.state->node(c.to.repository, c.to.node);
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(read).error(), "loading dirty node for verification")));
    const node::Node record = read.value();
    if (!record.is_file()) co_return Out(true);
    auto root = repository->require_path();
    if (!root) co_return Out(Err(no_working_tree()));
    const std::filesystem::path file = c.path.to_absolute_path(root.value());
    struct stat metadata {};
    if (drav_storage::local::path_status(file.c_str(), &metadata, true) != 0 || !S_ISREG(metadata.st_mode)) co_return Out(true);
    auto checking = state::is_file_modified(c.to.repository, record, c.path, state::file_times(metadata),
                                            static_cast<std::uint64_t>(metadata.st_size), false);
    auto checked = co_await std::move(checking);
    if (!checked) co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(checked).error(), "comparing dirty file against filesystem")));
    if (checked.value().modified) co_return Out(true);
    auto clearing = c.to.state->node_clear_dirty(c.to.repository, c.to.node);
    auto cleared = co_await std::move(clearing);
    if (!cleared) co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(cleared).error(), "clearing stale dirty flag")));
    co_return Out(false);
}

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        if (slash != 0) out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

std::string joined_path(const std::vector<std::string_view>& parts) {
    std::string out;
    for (std::string_view part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// The earlier path of a change inside a link, which the comparison gives as a path of the
// linked repository, as a path of this working copy. The node's linked path and its path here
// end in the same components below the link's root; what precedes them is the root on either
// side. Nothing when the earlier path lies outside the linked root.
StatusTask<std::optional<RelativePath>> working_copy_from_path(const NodeChange& c) {
    using Out = StatusResult<std::optional<RelativePath>>;
    auto naming = c.to.state->node_path(c.to.repository, c.to.node);
    auto named = co_await std::move(naming);
    if (!named) co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(named).error(), "accessing node path")));
    const std::vector<std::string_view> linked = components(named.value());
    const std::vector<std::string_view> here = components(c.path.as_str());
    std::size_t shared = 0;
    while (shared < linked.size() && shared < here.size() &&
           linked[linked.size() - 1 - shared] == here[here.size() - 1 - shared]) {
        ++shared;
    }
    const std::vector<std::string_view> linked_root(linked.begin(), linked.end() - static_cast<std::ptrdiff_t>(shared));
    std::vector<std::string_view> result(here.begin(), here.end() - static_cast<std::ptrdiff_t>(shared));
    const std::vector<std::string_view> before = components(c.from_path->as_str());
    if (before.size() < linked_root.size() || !std::equal(linked_root.begin(), linked_root.end(), before.begin())) {
        co_return Out(std::nullopt);
    }
    result.insert(result.end(), before.begin() + static_cast<std::ptrdiff_t>(linked_root.size()), before.end());
    auto parsed = RelativePath::new_from_initial_path(joined_path(result));
    if (!parsed) co_return Out(std::nullopt);
    co_return Out(std::move(parsed).value());
}

// Whether a change of the working tree is a staged node's name changed in case on disk since.
bool is_case_rename_of_staged(const NodeChange& c) {
    return c.action == FileAction::Move && c.from_path && c.from_path->lowercase() == c.path.lowercase() &&
           c.flags.contains(Flags::Staged);
}

// The record of a change the working-tree scan found. A staged node renamed in case on disk
// carries the node's staged marks, but the rename is the working tree's own: it is not staged
// until a stage takes it.
DravRepositoryStatusFileEventData scan_event_data(const NodeChange& c, std::uint64_t size) {
    DravRepositoryStatusFileEventData data = file_event_data(c, size);
    if (is_case_rename_of_staged(c)) data.is_staged = 0;
    return data;
}

// The staged nodes the scan reports as renamed in case on disk, by index in the staged state.
using RenamedInCase = std::unordered_set<std::uint32_t>;

StatusTask<void> report_staged_changes(std::shared_ptr<RepositoryContext> repository,
                                       std::shared_ptr<state::State> current, std::shared_ptr<state::State> staged,
                                       RelativePath path, std::shared_ptr<StatusSummaryStats> summary, bool scan,
                                       bool check_dirty, std::shared_ptr<const RenamedInCase> renamed_in_case) {
    using Out = StatusResult<void>;
    std::optional<RelativePath> at;
    if (!path.is_root()) at = path;
    // With a scan, a change marked dirty alone is the scan's to report (below): the comparison
    // need not walk the directories that hold nothing else.
    const std::uint16_t listing = 3 | state::kListMergeAdditionsGone;
    const std::uint16_t flags = scan ? std::uint16_t(listing | state::kStagedChangesOnly) : listing;
    auto collecting = state::diff_collect(repository, current, repository, staged, at, flags);
    auto collected = co_await std::move(collecting);
    if (!collected) co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(collected).error(), "computing diff against staged state")));
    const std::vector<NodeChange> changes = std::move(collected).value();
    DRAV_LOG_DEBUG(kTarget, "Found " + std::to_string(changes.size()) + " changes in staged revision");
    for (const NodeChange& c : changes) {
        const bool is_staged = c.flags.contains(Flags::Staged);
        const bool is_dirty = c.flags.contains(Flags::Dirty);
        if (!is_staged && !is_dirty) continue;
        if (is_dirty && !is_staged && scan) continue;  // the working-tree scan reports it
        // A node that is staged only as part of a folder's move and was then edited and renamed
        // in case on disk: the scan's line of the rename carries the edit, so it is not listed
        // again as a modification under the spelling it had.
        if (c.action == FileAction::Keep && is_dirty && renamed_in_case && real(c.to.node) &&
            renamed_in_case->contains(c.to.node))
            continue;
        bool stale = false;
        if (check_dirty && is_dirty) {
            auto checking = dirty_change_is_modified(repository, c);
            auto modified = co_await std::move(checking);
            if (!modified) co_return Out(Err(std::move(modified).error()));
            if (!modified.value()) {
                if (!is_staged) continue;
                stale = true;
            }
        }
        if (is_dirty && !stale) summary->count(c.action);
        std::uint64_t size = 0;
        if (c.action != FileAction::Delete) {
            auto reading = c.to.state->node(c.to.repository, c.to.node);
            auto read = co_await std::move(reading);
            if (!read) co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(read).error(), "accessing node path")));
            size = read.value().size;
        }
        NodeChange reported = c;
        if (c.from_path && real(c.to.node) && c.to.repository->id() != repository->id()) {
            auto translating = working_copy_from_path(c);
            auto translated = co_await std::move(translating);
            if (!translated) co_return Out(Err(std::move(translated).error()));
            reported.from_path = std::move(translated).value();
        }
        DravRepositoryStatusFileEventData data = file_event_data(reported, size);
        if (stale) data.is_dirty = 0;
        interface::send_event(interface::Event::make(DRAV_EVENT_STATUS_FILE, data));
    }
    co_return Out();
}

// A layer's own staged changes under `inner` (the whole layer when none), reported at the
// paths where the layer shows them. They are the layer's: not checked against the files and
// not counted in the summary.
StatusTask<void> report_layer_staged_changes(StatusLayer layer, std::optional<RelativePath> inner) {
    using Out = StatusResult<void>;
    auto collecting = state::diff_collect(layer.context, layer.current, layer.context, layer.staged, inner, 3);
    auto collected = co_await std::move(collecting);
    if (!collected) co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(collected).error(), "computing diff against staged state")));
    std::vector<NodeChange> changes = std::move(collected).value();
    DRAV_LOG_DEBUG(kTarget, "Found " + std::to_string(changes.size()) + " changes in layer \"" +
                                std::string(layer.mount.as_str()) + "\" staged revision");
    for (NodeChange& c : changes) {
        c.translate_from_layer_path(layer.source_path, layer.mount.as_str());
        interface::send_event(interface::Event::make(DRAV_EVENT_STATUS_FILE, file_event_data(c, 0)));
    }
    co_return Out();
}

// The size of the working file a change names: none for a deletion or a file that is gone.
StatusResult<std::optional<std::uint64_t>> file_size(const std::filesystem::path& root, const NodeChange& c) {
    using Out = StatusResult<std::optional<std::uint64_t>>;
    if (c.action == FileAction::Delete) return Out(std::nullopt);
    struct stat metadata {};
    const std::filesystem::path file = c.path.to_absolute_path(root);
    const drav_storage::local::PathAt at(file.c_str());
    if (!at.error() && ::fstatat(at.folder(), at.name(), &metadata, 0) == 0)
        return Out(static_cast<std::uint64_t>(metadata.st_size));
    if (at.error()) errno = at.error();
    if (errno == ENOENT || errno == ENOTDIR) return Out(std::nullopt);
    return Out(Err(StatusError::internal_with_context(drav_error_set::StringError{std::strerror(errno)},
                                                      "accessing metadata for file " + std::string(c.path.as_str()))));
}

StatusTask<void> report_filesystem_changes(std::shared_ptr<RepositoryContext> repository,
                                           std::shared_ptr<state::State> staged, std::shared_ptr<state::State> current,
                                           state::ScanLayers mounts, std::shared_ptr<StatusSummaryStats> summary,
                                           RelativePath path, std::shared_ptr<ScanLines> held) {
    using Out = StatusResult<void>;
    if (path.is_root()) {
        DRAV_LOG_DEBUG(kTarget, "Calculating deltas against filesystem for full repository");
    } else {
        DRAV_LOG_DEBUG(kTarget, "Calculating deltas against filesystem path: " + std::string(path.as_str()));
    }
    const auto start = std::chrono::steady_clock::now();
    std::optional<RelativePath> at;
    if (!path.is_root()) at = path;
    auto scanning = state::diff_filesystem_ex(at, repository, staged, repository, current, mounts, 3, true);
    auto scanned = co_await std::move(scanning);
    if (!scanned) co_return Out(Err(drav_error_set::forward_error<StatusError>(std::move(scanned).error(), "computing diff against filesystem")));
    const std::vector<NodeChange> changes = std::move(scanned).value().changes;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.3f", seconds);
    DRAV_LOG_DEBUG(kTarget, "Scan found " + std::to_string(changes.size()) + " file system changes in " + elapsed + "s");
    auto root = repository->require_path();
    if (!root) co_return Out(Err(no_working_tree()));
    for (const NodeChange& c : changes) {
        auto size = file_size(root.value(), c);
        if (!size) co_return Out(Err(std::move(size).error()));
        // A staged node whose name changed case on disk since: the staged report gives its
        // staged spelling, the rename of case is the working tree's own.
        if (c.flags.contains(Flags::Staged) && !is_case_rename_of_staged(c)) {
            DRAV_LOG_DEBUG(kTarget, "Ignore staged file \"" + std::string(c.path.as_str()) + "\"");
            continue;
        }
        summary->count(c.action);
        if (held) {
            held->emplace_back(c, size.value().value_or(0));
            continue;
        }
        interface::send_event(
            interface::Event::make(DRAV_EVENT_STATUS_FILE, scan_event_data(c, size.value().value_or(0))));
    }
    co_return Out();
}

// The result of a joined phase task; a task that ended abnormally gives "Recursion task failed".
template <class Finished>
StatusResult<void> joined(Finished& finished) {
    try {
        return finished.get();
    } catch (const std::exception& e) {
        return StatusResult<void>(
            Err(StatusError::internal_with_context(drav_error_set::StringError{e.what()}, "Recursion task failed")));
    }
}

}  // namespace

void StatusSummaryStats::count(FileAction action) {
    switch (action) {
        case FileAction::Add: added.fetch_add(1, std::memory_order_relaxed); break;
        case FileAction::Delete: deleted.fetch_add(1, std::memory_order_relaxed); break;
        case FileAction::Keep: modified.fetch_add(1, std::memory_order_relaxed); break;
        case FileAction::Move: moved.fetch_add(1, std::memory_order_relaxed); break;
        default: copied.fetch_add(1, std::memory_order_relaxed); break;
    }
}

DravRepositoryStatusSummaryEventData StatusSummaryStats::event_data() const {
    return DravRepositoryStatusSummaryEventData{added.load(), deleted.load(), modified.load(), moved.load(),
                                                copied.load()};
}

namespace {

// Whether a change's conflict bits are only those of a side taken for a merge result that was
// never in conflict: taking a side for a folder or for the whole working copy marks every merge
// result below it with that side, and the side's mark reads as a conflict in the change flags.
// Those flags alone cannot tell such a file from a conflict put back unsettled after a side
// was taken; the node's own marks can. Without a node that shows the side, the conflict stands.
bool side_taken_without_conflict(const NodeChange& c) {
    if (c.flags.contains(Flags::ConflictResolved)) return false;
    if (!c.flags.contains(Flags::ConflictMine) && !c.flags.contains(Flags::ConflictTheirs)) return false;
    bool sided = false;
    for (const NodeFlags marks : {c.from.flags, c.to.flags}) {
        if (marks.contains(NodeFlags::StagedMergeConflict)) return false;
        if (marks.contains(NodeFlags::StagedMergeMine) || marks.contains(NodeFlags::StagedMergeTheirs)) sided = true;
    }
    return sided;
}

}  // namespace

DravRepositoryStatusFileEventData file_event_data(const NodeChange& c, std::uint64_t size) {
    DravRepositoryStatusFileEventData data{};
    data.path = interface::string_from(c.path);
    data.size = size;
    data.action = static_cast<std::uint16_t>(c.action);
    // A deletion is of what the leaving side held: a file replaced by a folder is a file deleted,
    // whatever stands at its path now.
    const bool new_side = c.action == FileAction::Delete ? !real(c.from.node)
                                                          : c.action == FileAction::Add || c.action == FileAction::Move ||
                                                                real(c.to.node);
    const NodeFlags kind = new_side ? c.to.flags : c.from.flags;
    data.node_kind = kind.contains(NodeFlags::File) ? 1 : kind.contains(NodeFlags::Link) ? 2 : 0;
    data.is_staged = c.flags.contains(Flags::Staged);
    data.is_merge = c.flags.contains(Flags::Merge);
    data.is_conflict = c.flags.contains(Flags::Conflict) && !side_taken_without_conflict(c);
    data.is_conflict_unresolved = data.is_conflict && !c.flags.contains(Flags::ConflictResolved);
    data.is_conflict_automerged = c.flags.contains(Flags::ConflictAutomerged);
    data.is_conflict_mine = c.flags.contains(Flags::ConflictMine);
    data.is_conflict_theirs = c.flags.contains(Flags::ConflictTheirs);
    data.is_dirty = c.flags.contains(Flags::Dirty);
    if (c.from_path) data.from_path = interface::string_from(*c.from_path);
    return data;
}

StatusTask<void> staged_phase(std::shared_ptr<RepositoryContext> repository, std::shared_ptr<state::State> current,
                              std::shared_ptr<state::State> staged, const std::vector<RelativePath>& paths,
                              std::shared_ptr<StatusSummaryStats> summary, StatusFlags flags, bool own_staged,
                              const StatusLayers& layers, std::shared_ptr<const ScanLines> scanned) {
    DRAV_LOG_DEBUG(kTarget, "Calculating deltas against staged revision");
    std::shared_ptr<RenamedInCase> renamed_in_case;
    if (scanned) {
        renamed_in_case = std::make_shared<RenamedInCase>();
        for (const auto& [c, size] : *scanned)
            if (is_case_rename_of_staged(c) && c.from.state == staged && real(c.from.node))
                renamed_in_case->insert(c.from.node);
    }
    rt::JoinSet<StatusResult<void>> tasks;
    for (const RelativePath& path : paths) {
        // Without a staged state of its own the working copy has nothing to report: only its
        // layers do.
        if (own_staged) {
            tasks.spawn(rt::ObservedTask<StatusResult<void>>(
                report_staged_changes(repository, current, staged, path, summary, flags.scan, flags.check_dirty,
                                      renamed_in_case)));
        }
        for (const StatusLayer& layer : layers) {
            const std::optional<std::string> rest = below_mount(path, layer.mount);
            if (!rest) continue;
            std::optional<RelativePath> inner;
            if (const std::string text = join_text(layer.source_path, *rest); !text.empty()) {
                auto parsed = RelativePath::new_from_initial_path(text);
                if (!parsed) continue;
                inner = std::move(parsed).value();
            }
            tasks.spawn(rt::ObservedTask<StatusResult<void>>(report_layer_staged_changes(layer, std::move(inner))));
        }
    }
    std::optional<StatusError> first;
    while (auto finished = co_await tasks.join_next()) {
        auto outcome = joined(*finished);
        if (!outcome && !first) first = std::move(outcome).error();
    }
    if (first) co_return StatusResult<void>(Err(std::move(*first)));
    co_return StatusResult<void>();
}

void send_scan_lines(const ScanLines& lines) {
    for (const auto& [change, size] : lines)
        interface::send_event(interface::Event::make(DRAV_EVENT_STATUS_FILE, scan_event_data(change, size)));
}

StatusTask<void> filesystem_phase(std::shared_ptr<RepositoryContext> repository, std::shared_ptr<state::State> staged,
                                  std::shared_ptr<state::State> current, state::ScanLayers mounts,
                                  const std::vector<RelativePath>& paths, std::shared_ptr<StatusSummaryStats> summary,
                                  std::shared_ptr<ScanLines> held) {
    using Out = StatusResult<void>;
    DRAV_LOG_DEBUG(kTarget, "Calculating deltas against filesystem for " + std::to_string(paths.size()) + " paths");
    for (const RelativePath& path : paths) {
        if (!path.is_root()) {
            auto finding = staged->find_node_link(repository, std::string(path.as_str()));
            auto found = co_await std::move(finding);
            bool scan = found && found.value().node != node::INVALID;
            if (!scan) {
                auto root = repository->require_path();
                if (!root) co_return Out(Err(no_working_tree()));
                struct stat metadata {};
                scan = drav_storage::local::path_status(path.to_absolute_path(root.value()).c_str(), &metadata, false) == 0;
            }
            if (!scan) {
                interface::send_path_ignored(path.as_str());
                continue;
            }
        }
        rt::JoinSet<StatusResult<void>> one;
        one.spawn(rt::ObservedTask<StatusResult<void>>(
            report_filesystem_changes(repository, staged, current, mounts, summary, path, held)));
        while (auto finished = co_await one.join_next()) {
            auto outcome = joined(*finished);
            if (!outcome) co_return Out(Err(std::move(outcome).error()));
        }
    }
    co_return Out();
}

}  // namespace drav_revision::repository::status
