/*
 * Drives the library's merge entry points against a repository set up by the inherited fixture,
 * and records what they report. A call fills an argument struct and passes the address of a
 * recorder as `user_data`, which the static callback turns back into the object to store each
 * event. The library's numeric result goes back to the caller unchecked, so a test can expect a
 * refusal as easily as a success. The status helpers differ: they check for 0 themselves and
 * return what the status call listed. Expected flow is to start a merge, settle paths, then commit
 * or abort, checking the recorder and the working tree between steps.
 */
#pragma once
// The merge calls through the public header on real working trees: what the caller sees of
// them, and a working copy with branches that merges, resolves, aborts and commits.
#include "switch_support.h"

namespace merge_test {

using namespace switch_test;

// What the caller sees of the merge calls.
struct MergeEvents {
  // Held by the callback for each event it handles. The accessors below don't take it, so read the
  // results when no callback can be running.
  std::mutex mu;
  // Kinds in order of arrival, repeats included. Log events are left out, so `saw(DRAV_EVENT_LOG)`
  // is false whatever was logged.
  std::vector<std::uint32_t> kinds;
  std::vector<std::string> conflicts, resolved, unresolved, ignored, errors;
  // Empty until the matching event arrives; a later event of the same kind replaces the value,
  // whereas the vectors above keep growing.
  std::optional<DravBranchMergeProgressEventData> applied;
  std::optional<DravRevisionCommitEventData> committed;
  std::optional<DravBranchMergeStartEventData> started;

  // Static because the C interface takes a plain function pointer, which can't carry an object;
  // `user_data` brings it instead.
  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<MergeEvents *>(user_data);
    std::lock_guard guard(self->mu);
    if (event->kind == DRAV_EVENT_LOG) return;
    self->kinds.push_back(event->kind);
    // Copies the characters into an owned string, so the record doesn't depend on the event's
    // memory. A zero length is answered without touching `ptr`.
    auto text = [](const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); };
    switch (event->kind) {
      case DRAV_EVENT_BRANCH_MERGE_CONFLICT: self->conflicts.push_back(text(event->data.merge_path.path)); break;
      case DRAV_EVENT_BRANCH_MERGE_RESOLVE_FILE: self->resolved.push_back(text(event->data.merge_path.path)); break;
      case DRAV_EVENT_BRANCH_MERGE_UNRESOLVE_FILE: self->unresolved.push_back(text(event->data.merge_path.path)); break;
      case DRAV_EVENT_PATH_IGNORED: self->ignored.push_back(text(event->data.path_ignored.path)); break;
      case DRAV_EVENT_BRANCH_MERGE_APPLIED: self->applied = event->data.merge_applied; break;
      case DRAV_EVENT_BRANCH_MERGE_START: self->started = event->data.merge_start; break;
      case DRAV_EVENT_COMMIT: self->committed = event->data.commit; break;
      case DRAV_EVENT_ERROR: self->errors.push_back(text(event->data.error.message)); break;
      // Other kinds carry nothing kept here, but they are already in `kinds` and can be found with
      // `saw`.
      default: break;
    }
  }
  // The number is this object's own address, so the recorder must outlive the call it is given to.
  std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(this); }
  // The earliest error since construction. Nothing clears the record between calls, so a recorder
  // reused for a second call still gives the first call's error; use a fresh one to tell them
  // apart.
  std::string first_error() const { return errors.empty() ? std::string() : errors.front(); }
  bool saw(std::uint32_t kind) const { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); }
};

// Builds the string from a byte range rather than a C string, so a zero byte doesn't cut the
// content short.
std::string read_text(const fs::path &path) {
  const auto bytes = file_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

class MergeRepository : public SwitchRepository {
 public:
  std::uint32_t merge_start(MergeEvents &events, const std::string &branch, bool no_commit = false) {
    // Kept in a named local so its characters last through the call, since a DravString refers to
    // text by pointer and length.
    const std::string message = "merge " + branch;
    DravBranchMergeStartArgs args{};
    args.branch = text(branch);
    args.message = text(message);
    args.no_commit = no_commit ? 1 : 0;
    return drav_branch_merge_start(&globals(), &args, events.user_data(), &MergeEvents::callback);
  }
  std::uint32_t abort(MergeEvents &events) {
    DravBranchMergeAbortArgs args{};
    return drav_branch_merge_abort(&globals(), &args, events.user_data(), &MergeEvents::callback);
  }
  // Paths are named relative to the working tree and handed over absolute, as user paths are
  // taken against the process's directory.
  template <class Args, class Call>
  std::uint32_t with_paths(Call call, MergeEvents &events, const std::vector<std::string> &paths) {
    // `absolute` owns the characters and `list` the array that `args.paths` points into, so both
    // must stay in scope until `call` returns. For {"a.txt", "b.txt"} the library gets two
    // entries; an empty `paths` gives a length of 0 and the call is still made.
    std::vector<std::string> absolute;
    for (const std::string &path : paths) absolute.push_back(at(path));
    std::vector<DravString> list = texts(absolute);
    Args args{};
    args.paths = DravStringArray{list.data(), list.size()};
    return call(&globals(), &args, events.user_data(), &MergeEvents::callback);
  }
  std::uint32_t resolve(MergeEvents &events, const std::vector<std::string> &paths) {
    // The argument type is spelled out because it appears in no parameter and can't be deduced;
    // the function's type is. Pair each entry point with its own struct.
    return with_paths<DravBranchMergeResolveArgs>(&drav_branch_merge_resolve, events, paths);
  }
  std::uint32_t unresolve(MergeEvents &events, const std::vector<std::string> &paths) {
    return with_paths<DravBranchMergeUnresolveArgs>(&drav_branch_merge_unresolve, events, paths);
  }
  std::uint32_t resolve_mine(MergeEvents &events, const std::vector<std::string> &paths) {
    return with_paths<DravBranchMergeResolveMineArgs>(&drav_branch_merge_resolve_mine, events, paths);
  }
  std::uint32_t resolve_theirs(MergeEvents &events, const std::vector<std::string> &paths) {
    return with_paths<DravBranchMergeResolveTheirsArgs>(&drav_branch_merge_resolve_theirs, events, paths);
  }
  std::uint32_t restart(MergeEvents &events, const std::vector<std::string> &paths) {
    return with_paths<DravBranchMergeRestartArgs>(&drav_branch_merge_restart, events, paths);
  }
  std::uint32_t commit(MergeEvents &events, const std::string &message) {
    DravRevisionCommitArgs args{};
    args.message = text(message);
    return drav_revision_commit(&globals(), &args, events.user_data(), &MergeEvents::callback);
  }
  std::uint32_t merge_into(MergeEvents &events, const std::string &branch) {
    DravBranchMergeIntoArgs args{};
    args.branch = text(branch);
    return drav_branch_merge_into(&globals(), &args, events.user_data(), &MergeEvents::callback);
  }
  // Reads the disk directly, without the library, so it shows what a merge really left in the
  // working tree.
  std::string read(const std::string &relative) const { return read_text(root() / relative); }
  bool exists(const std::string &relative) const { return fs::exists(root() / relative); }
  // How the status call, scanning the working tree or not, marks each path it lists in a merge:
  // "unsettled" for a conflict still to settle, "settled" for one settled, "" for no conflict.
  std::map<std::string, std::string> conflict_marks(bool scan) {
    // A local recorder, as this needs the conflict flags of each listed file, which MergeEvents
    // doesn't keep.
    struct Marks {
      std::mutex mu;
      std::map<std::string, std::string> by_path;
      std::vector<std::string> errors;
      static void callback(const DravEvent *event, std::uint64_t user_data) {
        auto *self = reinterpret_cast<Marks *>(user_data);
        std::lock_guard guard(self->mu);
        auto text = [](const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); };
        if (event->kind == DRAV_EVENT_ERROR) self->errors.push_back(text(event->data.error.message));
        if (event->kind != DRAV_EVENT_STATUS_FILE) return;
        const auto &f = event->data.status_file;
        // The unresolved flag is tested first, so a file with both flags set is "unsettled" and
        // one with just `is_conflict` is "settled". If a path is listed twice, the later entry
        // wins.
        self->by_path[text(f.path)] = f.is_conflict_unresolved ? "unsettled" : f.is_conflict ? "settled" : "";
      }
    } marks;
    DravRepositoryStatusArgs args{};
    args.staged = 1;
    args.scan = scan ? 1 : 0;
    // A failure here marks the test failed but doesn't stop it; the map gathered so far is still
    // returned.
    EXPECT_EQ(drav_repository_status(&globals(), &args, reinterpret_cast<std::uint64_t>(&marks), &Marks::callback), 0u)
        << (marks.errors.empty() ? std::string() : marks.errors.front());
    return marks.by_path;
  }
  // Whether a staged state with staged nodes is recorded, through the status call; with
  // `scan`, through a status that scans the working tree too, as a tool showing every change
  // calls it.
  std::vector<std::string> staged_paths(bool scan = false) {
    Events events;
    DravRepositoryStatusArgs args{};
    args.staged = 1;
    args.scan = scan ? 1 : 0;
    EXPECT_EQ(drav_repository_status(&globals(), &args, events.user_data(), &Events::callback), 0u)
        << first_error(events);
    std::vector<std::string> out;
    for (const std::string &line : events.status_files) {
      // Keeps whole status lines, not bare paths. The leading space matters: " staged" doesn't
      // match inside the word "unstaged".
      if (line.find(" staged") != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

}  // namespace merge_test
