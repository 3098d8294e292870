// The one call of a fault campaign round, made through drav.h the way a tool built on the library
// makes it: a process of its own, one call (a read-back makes one call per file), its events
// printed one line each as they arrive, so that the parent can kill it at any moment of the call
// and still know what the call had acknowledged.
//
//   drav_campaign_child <working-tree root> <operation> [arguments...]
//
//   create [<url>]               a new offline repository at the root (one of the remote at
//                                the url, pushed to, with an identity)
//   clone <url> [<revision>]     a copy of the remote's repository at the root, at the revision
//   push                         the current branch's new revisions sent to the remote
//   sync                         the working copy brought to its branch's latest revision
//   branch <name> <id>           a new branch from the current revision, made the current one
//   stage                        stages the whole working tree, scanning it for changes
//   stage-case                   the same, a name on disk differing only in letter case staged
//                                as a rename to it
//   stage-keep-case              the same, such a name on disk renamed back to the staged one
//                                (each of these given paths of the working tree stages those alone)
//   move <from> <to>             stages a move the user made on disk (paths of the working tree)
//   commit <message>             commits what is staged
//   switch <branch>              switches to the branch's latest revision
//   switch-bare <branch>         the same, moving only the records and leaving the files alone
//   switch-reset <branch>        the same, not stopped by a staged state
//   switch-keep <branch>         the same, keeping the user's work where the target changes it
//   merge <branch>               merges the branch into the current one (committed when clean)
//   abort                        aborts the merge in progress
//   resolve <path>...            marks the merge's conflicts at the paths settled by the user
//   resolve-mine [<path>...]     settles the paths (none: the whole working copy) with this side
//   resolve-theirs [<path>...]   the same with the side merged in
//   restart <path>...            merges the paths of the merge in progress anew
//   revert <revision>            reverts the revision (committed when clean)
//   revert-abort                 abandons the revert in progress
//   revert-resolve <path>...     marks the revert's conflicts at the paths settled by the user
//   reset <path>...              restores the paths from the current revision
//   unstage <path>...            takes the staged changes at the paths back
//   diff                         every file on disk that differs from the current revision
//   reset-branch <revision>      makes a revision of the current branch its head, the tree with it
//   amend <message>              rewrites the current revision's message
//   status                       where the working copy stands and every changed path
//   status-marks                 the same from the recorded marks alone, without a scan
//   history <branch>             every revision of the branch, newest first
//   read <revision> <dir> <path>...  lists every file the revision holds, then writes each path
//                                    of it below <dir>
//   files <revision>             every file the revision holds
//
// Lines: "begin" just before the call, "revision <hex>" for a commit event, "standing <branch>
// <revision> <staged> <merged>", "path <staged> <path>" (files), "change <staged> <conflict>
// <action> <node kind> <path>" (every path; conflict 0 none, 1 open, 2 settled) and
// "interrupted switch|merge <branch>" for a status, "conflict <path>" per path a merge leaves in conflict, "entry <hex>" for a history entry, "differs <change> <path>" per file a diff names, "wrote
// <status> <path>" per file read back, "file <path>" per file a revision holds (and "executable
// <path>" after it for one that is), "error
// <message>" for an error event, "detail <message>" for an error's detail, and "done <status>"
// once the call has returned.
//
// With DRAV_CAMPAIGN_IDENTITY set, the calls act as that identity towards the remote instead of
// offline.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "drav.h"

// The resolver and TLS libraries of the remote calls keep a few allocations to the end of the
// process.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libcares.so\n";
}

namespace {

std::mutex output;

void say(const std::string &line) {
  std::lock_guard guard(output);
  const std::string whole = line + "\n";
  std::size_t written = 0;
  while (written < whole.size()) {
    const ssize_t n = ::write(1, whole.data() + written, whole.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

std::string hex(const std::uint8_t *bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string text(const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); }
DravString text(const std::string &s) { return DravString{s.data(), s.size()}; }

void on_event(const DravEvent *event, std::uint64_t) {
  const auto &d = event->data;
  switch (event->kind) {
    case DRAV_EVENT_ERROR: say("error " + text(d.error.message)); break;
    case DRAV_EVENT_LOG:
      // An error's detail, such as the paths whose local work refused the call.
      if (text(d.log.target) == "drav::detail") say("detail " + text(d.log.message));
      // What status warns of an interrupted call: which call was cut, and the ways out.
      if (text(d.log.target) == "drav_revision::repository::status" && d.log.level >= DRAV_LOG_LEVEL_WARN)
        say("warning " + text(d.log.message));
      // What an opening finishes of a call a kill cut short.
      if (text(d.log.target) == "drav_revision::commit" && text(d.log.message).rfind("Finishing the interrupted ", 0) == 0)
        say("finishing " + text(d.log.message));
      break;
    case DRAV_EVENT_COMMIT: say("revision " + hex(d.commit.revision, 32)); break;
    case DRAV_EVENT_BRANCH_MERGE_CONFLICT: say("conflict " + text(d.merge_path.path)); break;
    case DRAV_EVENT_REVERT_CONFLICT: say("conflict " + text(d.revert_path.path)); break;
    case DRAV_EVENT_STATUS_REVISION:
      say("standing " + hex(d.status_revision.branch, 16) + " " + hex(d.status_revision.revision, 32) + " " +
          hex(d.status_revision.revision_staged, 32) + " " + hex(d.status_revision.revision_merged, 32));
      break;
    case DRAV_EVENT_STATUS_FILE:
      if (d.status_file.node_kind == 1) {
        say("path " + std::to_string(d.status_file.is_staged) + " " + text(d.status_file.path));
      }
      // The conflict field: 0 none, 1 open, 2 settled.
      say("change " + std::to_string(d.status_file.is_staged) + " " +
          std::to_string(d.status_file.is_conflict ? (d.status_file.is_conflict_unresolved ? 1 : 2) : 0) + " " +
          std::to_string(d.status_file.action) + " " + std::to_string(d.status_file.node_kind) + " " +
          text(d.status_file.path));
      break;
    case DRAV_EVENT_STATUS_SWITCH_INTERRUPTED: say("interrupted switch " + text(d.status_switch.branch_name)); break;
    case DRAV_EVENT_STATUS_MERGE_INTERRUPTED: say("interrupted merge " + text(d.status_merge.branch_name)); break;
    case DRAV_EVENT_REVISION_HISTORY_ENTRY: say("entry " + hex(d.history_entry.revision, 32)); break;
    case DRAV_EVENT_FILE_DIFF: say("differs " + std::to_string(d.file_diff.change) + " " + text(d.file_diff.path)); break;
    case DRAV_EVENT_NODE_DUMP:
      // A file's node points at its content ("addr ..."); a folder's path ends in a slash.
      if (text(d.node_dump.info).rfind("addr ", 0) == 0) {
        say("file " + text(d.node_dump.path));
        if ((d.node_dump.mode & 1) != 0) say("executable " + text(d.node_dump.path));
      }
      break;
    default: break;
  }
}

std::uint32_t call(const std::string &root, const std::string &operation, const std::vector<std::string> &rest) {
  drav_globals_t globals{};
  const char *identity_text = std::getenv("DRAV_CAMPAIGN_IDENTITY");
  const std::string identity = identity_text ? identity_text : "";
  globals.offline = identity.empty() ? 1 : 0;
  globals.identity = text(identity);
  globals.repository_path = text(root);
  std::vector<DravString> paths;
  if (operation == "create" && rest.size() <= 1) {
    const std::string url = rest.empty() ? "campaign" : rest[0];
    DravRepositoryCreateArgs args{};
    args.repository_url = text(url);
    return drav_repository_create(&globals, &args, 0, &on_event);
  }
  if (operation == "clone" && (rest.size() == 1 || rest.size() == 2)) {
    DravRepositoryCloneArgs args{};
    args.repository_url = text(rest[0]);
    if (rest.size() == 2) args.revision = text(rest[1]);
    return drav_repository_clone(&globals, &args, 0, &on_event);
  }
  if (operation == "push") {
    DravBranchPushArgs args{};
    return drav_branch_push(&globals, &args, 0, &on_event);
  }
  if (operation == "sync") {
    DravRevisionSyncArgs args{};
    return drav_revision_sync(&globals, &args, 0, &on_event);
  }
  if (operation == "branch" && rest.size() == 2) {
    DravBranchCreateArgs args{};
    args.branch = text(rest[0]);
    args.id = text(rest[1]);
    return drav_branch_create(&globals, &args, 0, &on_event);
  }
  if (operation == "stage" || operation == "stage-case" || operation == "stage-keep-case") {
    // Paths of the working tree given: those alone, else the whole tree.
    std::vector<std::string> given;
    for (const std::string &path : rest) given.push_back(root + "/" + path);
    if (given.empty()) given.push_back(root);
    for (const std::string &path : given) paths.push_back(text(path));
    DravFileStageArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
    args.scan = 1;  // finds the edits on disk, as after a user's editor
    args.case_change = operation == "stage-case" ? 2 : operation == "stage-keep-case" ? 1 : 0;
    return drav_file_stage(&globals, &args, 0, &on_event);
  }
  if (operation == "move" && rest.size() == 2) {
    const std::string from = root + "/" + rest[0], to = root + "/" + rest[1];
    DravFileStageMoveArgs args{};
    args.from_path = text(from);
    args.to_path = text(to);
    return drav_file_stage_move(&globals, &args, 0, &on_event);
  }
  if (operation == "commit" && rest.size() == 1) {
    DravRevisionCommitArgs args{};
    args.message = text(rest[0]);
    return drav_revision_commit(&globals, &args, 0, &on_event);
  }
  if ((operation == "switch" || operation == "switch-bare" || operation == "switch-reset" || operation == "switch-keep") &&
      rest.size() == 1) {
    DravBranchSwitchArgs args{};
    args.branch = text(rest[0]);
    args.bare = operation == "switch-bare" ? 1 : 0;
    args.reset = operation == "switch-reset" ? 1 : 0;
    // Keeping the user's work: edits of files the target changes stay instead of refusing.
    globals.force = operation == "switch-keep" ? 1 : 0;
    return drav_branch_switch(&globals, &args, 0, &on_event);
  }
  if (operation == "merge" && rest.size() == 1) {
    const std::string message = "merge " + rest[0];
    DravBranchMergeStartArgs args{};
    args.branch = text(rest[0]);
    args.message = text(message);
    return drav_branch_merge_start(&globals, &args, 0, &on_event);
  }
  if (operation == "abort") {
    DravBranchMergeAbortArgs args{};
    return drav_branch_merge_abort(&globals, &args, 0, &on_event);
  }
  if (operation == "revert" && rest.size() == 1) {
    const std::string message = "revert " + rest[0];
    DravRevisionRevertArgs args{};
    args.revision = text(rest[0]);
    args.message = text(message);
    return drav_revision_revert(&globals, &args, 0, &on_event);
  }
  if (operation == "revert-abort") {
    DravRevisionRevertAbortArgs args{};
    return drav_revision_revert_abort(&globals, &args, 0, &on_event);
  }
  if (operation == "revert-resolve" && !rest.empty()) {
    std::vector<std::string> absolute;
    for (const std::string &path : rest) absolute.push_back(root + "/" + path);
    for (const std::string &path : absolute) paths.push_back(text(path));
    DravRevisionRevertResolveArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
    return drav_revision_revert_resolve(&globals, &args, 0, &on_event);
  }
  if ((operation == "resolve" || operation == "restart") && !rest.empty()) {
    std::vector<std::string> absolute;
    for (const std::string &path : rest) absolute.push_back(root + "/" + path);
    for (const std::string &path : absolute) paths.push_back(text(path));
    if (operation == "restart") {
      DravBranchMergeRestartArgs args{};
      args.paths = DravStringArray{paths.data(), paths.size()};
      return drav_branch_merge_restart(&globals, &args, 0, &on_event);
    }
    DravBranchMergeResolveArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
    return drav_branch_merge_resolve(&globals, &args, 0, &on_event);
  }
  if (operation == "resolve-mine" || operation == "resolve-theirs") {
    std::vector<std::string> absolute;
    for (const std::string &path : rest) absolute.push_back(root + "/" + path);
    for (const std::string &path : absolute) paths.push_back(text(path));
    if (operation == "resolve-mine") {
      DravBranchMergeResolveMineArgs args{};
      args.paths = DravStringArray{paths.data(), paths.size()};
      return drav_branch_merge_resolve_mine(&globals, &args, 0, &on_event);
    }
    DravBranchMergeResolveTheirsArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
    return drav_branch_merge_resolve_theirs(&globals, &args, 0, &on_event);
  }
  if (operation == "reset" && !rest.empty()) {
    // A path not absolute is one of the working tree's, as a tool run there takes it.
    std::vector<std::string> absolute;
    for (const std::string &path : rest) absolute.push_back(path.empty() || path[0] == '/' ? path : root + "/" + path);
    for (const std::string &path : absolute) paths.push_back(text(path));
    DravFileResetArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
    return drav_file_reset(&globals, &args, 0, &on_event);
  }
  if (operation == "unstage" && !rest.empty()) {
    std::vector<std::string> absolute;
    for (const std::string &path : rest) absolute.push_back(path.empty() || path[0] == '/' ? path : root + "/" + path);
    for (const std::string &path : absolute) paths.push_back(text(path));
    DravFileUnstageArgs args{};
    args.paths = DravStringArray{paths.data(), paths.size()};
    return drav_file_unstage(&globals, &args, 0, &on_event);
  }
  if (operation == "diff") {
    DravFileDiffArgs args{};
    return drav_file_diff(&globals, &args, 0, &on_event);
  }
  if (operation == "reset-branch" && rest.size() == 1) {
    DravBranchResetArgs args{};
    args.revision = text(rest[0]);
    globals.local = 1;  // the head moves in the local records alone, as a tool without a server moves it
    return drav_branch_reset(&globals, &args, 0, &on_event);
  }
  if (operation == "amend" && rest.size() == 1) {
    DravRevisionAmendArgs args{};
    args.message = text(rest[0]);
    return drav_revision_amend(&globals, &args, 0, &on_event);
  }
  if (operation == "status-marks") {
    DravRepositoryStatusArgs args{};
    args.staged = 1;  // what the marks say alone, the tree not scanned
    return drav_repository_status(&globals, &args, 0, &on_event);
  }
  if (operation == "status") {
    DravRepositoryStatusArgs args{};
    args.staged = 1;  // the staged changes beside the working tree's own
    args.scan = 1;
    return drav_repository_status(&globals, &args, 0, &on_event);
  }
  if (operation == "history" && rest.size() == 1) {
    DravRevisionHistoryArgs args{};
    args.branch = text(rest[0]);
    args.length = 1000000;
    return drav_revision_history(&globals, &args, 0, &on_event);
  }
  if (operation == "read" && rest.size() >= 3) {
    // The revision's listing first, in the same process, so that a read-back also finds a file
    // the revision holds beyond the paths asked for; then one call per file: what the revision
    // holds at each path, written below the folder.
    DravRepositoryDumpArgs listing{};
    listing.revision = text(rest[0]);
    std::uint32_t worst = drav_repository_dump(&globals, &listing, 0, &on_event);
    for (std::size_t i = 2; i < rest.size(); ++i) {
      const std::string output = rest[1] + "/" + std::to_string(i);
      DravFileWriteArgs args{};
      args.path = text(rest[i]);
      args.revision = text(rest[0]);
      args.output = text(output);
      const std::uint32_t status = drav_file_write(&globals, &args, 0, &on_event);
      say("wrote " + std::to_string(status) + " " + rest[i]);
      worst = std::max(worst, status);
    }
    return worst;
  }
  if (operation == "files" && rest.size() == 1) {
    DravRepositoryDumpArgs args{};
    args.revision = text(rest[0]);
    return drav_repository_dump(&globals, &args, 0, &on_event);
  }
  say("error unknown operation " + operation);
  return 64;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 64;
  const std::vector<std::string> rest(argv + 3, argv + argc);
  // The library's log lines reach the callback as events from here on (none go to files).
  DravLogConfigureArgs logging{};
  drav_log_configure(&logging);
  say("begin");
  const std::uint32_t status = call(argv[1], argv[2], rest);
  say("done " + std::to_string(status));
  return status == 0 ? 0 : 1;
}
