#pragma once
// The phases of a status run (inner to status).
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drav_revision/repository/status.h"
#include "drav_revision/state/scan/scan.h"

namespace drav_revision::repository::status {

// What status knows of the branch and its remote counterpart. Whatever cannot be read keeps
// its neutral value: no head, no remote record, the head flag set.
struct BranchStanding {
    drav_base::Context branch;
    std::string name;
    drav_base::Hash local;
    std::uint64_t local_number = 0;
    drav_base::Hash remote;
    std::uint64_t remote_number = 0;
    bool has_remote_state = false;
    bool remote_authorized = false;
    bool remote_branch_exist = false;
    drav_base::Hash merged_from_parent;
    drav_base::Hash last_sync;
    bool head_flag = true;
    bool local_ahead = false;
    bool remote_ahead = false;
};

// Reads the branch's metadata, heads and records; with `sync_point`, also searches the last
// revision merged in from the parent branch, starting at `current`.
StatusTask<BranchStanding> branch_standing(std::shared_ptr<RepositoryContext> repository, drav_base::Context branch,
                                           std::shared_ptr<state::State> current, bool sync_point);
// The (local, remote) ahead flags of a standing.
std::pair<bool, bool> ahead_flags(const BranchStanding& standing);
// "synchronized", "local ahead", "remote ahead" or "divergent".
const char* standing_text(bool local_ahead, bool remote_ahead);

// A layer of the working copy as the count and the staged reports see it: where it shows
// (`mount`), the directory of its repository shown there, and its states.
struct StatusLayer {
    util::path::RelativePath mount;
    std::string source_path;
    state::RepositoryRef context;
    std::shared_ptr<state::State> current;
    std::shared_ptr<state::State> staged;
};
using StatusLayers = std::vector<StatusLayer>;

// Where a status path meets a layer: nothing when they do not overlap; otherwise the part of
// the path below the mount (empty when the path does not reach below it).
std::optional<std::string> below_mount(const util::path::RelativePath& path, const util::path::RelativePath& mount);
// `base` and `rest` joined with a slash; either may be empty.
std::string join_text(std::string_view base, std::string_view rest);

// The totals of the tree under the paths, with the layers mounted there, sent as kind 153.
StatusTask<void> count_phase(std::shared_ptr<RepositoryContext> repository, std::shared_ptr<state::State> staged,
                             const std::vector<util::path::RelativePath>& paths, const StatusLayers& layers);
// Working-tree changes the scan found, with their sizes, held back to be reported later.
using ScanLines = std::vector<std::pair<change::NodeChange, std::uint64_t>>;
// The changes between the current and the staged state, one task per path, and one per layer
// overlapping the path for the layer's own changes. `scanned`, when given, is what the scan of
// the same run found: a staged node it reports as renamed in case is its to report.
StatusTask<void> staged_phase(std::shared_ptr<RepositoryContext> repository, std::shared_ptr<state::State> current,
                              std::shared_ptr<state::State> staged, const std::vector<util::path::RelativePath>& paths,
                              std::shared_ptr<StatusSummaryStats> summary, StatusFlags flags, bool own_staged,
                              const StatusLayers& layers, std::shared_ptr<const ScanLines> scanned = nullptr);
// The working tree against the staged state, path after path. With `held`, what it finds is
// kept there instead of being reported (`send_scan_lines` reports it).
StatusTask<void> filesystem_phase(std::shared_ptr<RepositoryContext> repository, std::shared_ptr<state::State> staged,
                                  std::shared_ptr<state::State> current, state::ScanLayers mounts,
                                  const std::vector<util::path::RelativePath>& paths,
                                  std::shared_ptr<StatusSummaryStats> summary,
                                  std::shared_ptr<ScanLines> held = nullptr);
void send_scan_lines(const ScanLines& lines);

}  // namespace drav_revision::repository::status
