#pragma once
// The table of merges beside git: each row grows a base, theirs and mine in the library and in
// git, merges theirs into mine and says what both give. The rows are kept in files of their own
// (merge_table_a.cpp to merge_table_h.cpp), each a test of its own, so that no one file takes long
// to compile and no one test long to run; a new row goes at the end of the last file, or of the
// file whose rows are nearest to it in kind.
#include <map>
#include <string>
#include <vector>

namespace merge_table {

// A working tree by path: "d" a folder, "f:" and its bytes a file, "x:" and its bytes an executable one.
using Tree = std::map<std::string, std::string>;

// One step of a case's work, done the same way in both trees.
struct Op {
  enum Kind {
    Write,       // a file with these bytes (folders made as needed)
    Remove,      // a file, or a folder with everything in it
    Exec,        // the executable bit set
    NoExec,      // and cleared
    Move,        // renamed on disk and staged as a move (drav_file_stage_move; git: mv)
    CaseRename,  // renamed on disk to a spelling that differs only in case
    DiskMove,    // renamed on disk only, as a user's own mv: the commit's scan stages what it finds
    Scan,        // a status scan of the library's working copy (git: nothing)
    Commit,      // everything so far committed on the branch in both, as a commit of its own
  } kind;
  std::string path, other;
};

inline Op write(std::string path, std::string bytes) { return {Op::Write, std::move(path), std::move(bytes)}; }
inline Op remove(std::string path) { return {Op::Remove, std::move(path), {}}; }
inline Op exec(std::string path) { return {Op::Exec, std::move(path), {}}; }
inline Op no_exec(std::string path) { return {Op::NoExec, std::move(path), {}}; }
inline Op move(std::string from, std::string to) { return {Op::Move, std::move(from), std::move(to)}; }
inline Op case_rename(std::string from, std::string to) { return {Op::CaseRename, std::move(from), std::move(to)}; }
inline Op move_on_disk(std::string from, std::string to) { return {Op::DiskMove, std::move(from), std::move(to)}; }
inline Op scan() { return {Op::Scan, {}, {}}; }
inline Op commit_step() { return {Op::Commit, {}, {}}; }

// Git's merge: without rename detection, as the differential walks run it, or with it, where
// the library's staged moves and case renames are what git's detection finds.
enum class GitMerge { NoRenames, Renames };

// One row of the table.
struct TableRow {
  const char *name;
  std::vector<Op> base, theirs, mine;
  std::vector<std::string> conflicts;  // empty: a clean merge
  GitMerge git_merge = GitMerge::NoRenames;
  bool git_agrees = true;  // git's verdict, tree and change list are the library's
  // Conflicts: files the working tree holds while the merge is in progress; a clean merge whose
  // tree is not git's: every file it leaves.
  Tree during = {};
  // The library's change list from mine to the merge is not git's: a folder renamed is one
  // change there, where git lists its files.
  bool own_change_list = false;
  // What the user left in the working tree after mine was committed, in both trees.
  std::vector<Op> left = {};
};

// The texts most rows edit: the base's, and each side's edit of its last line.
inline const std::string kText = "1\n2\n3\n", kHere = "1\n2\nhere\n", kThere = "1\n2\nthere\n";

// A text edited on both sides, in conflict at `at`: the merge with its conflict block, and every
// version beside it.
inline Tree text_conflict(const std::string &at) {
  return Tree{{at, "f:1\n2\n<<<<<<< ours\nhere\n||||||| original\n3\n=======\nthere\n>>>>>>> theirs\n"},
              {at + "~base", "f:" + kText},
              {at + "~mine", "f:" + kHere},
              {at + "~theirs", "f:" + kThere}};
}

// The steps, then sixteen new files beside them.
inline std::vector<Op> with_additions(std::vector<Op> ops) {
  for (int i = 1; i <= 16; ++i) ops.push_back(write("a" + std::to_string(i), std::to_string(i) + "\n"));
  return ops;
}

std::vector<TableRow> rows_a();
std::vector<TableRow> rows_b();
std::vector<TableRow> rows_c();
std::vector<TableRow> rows_d();
std::vector<TableRow> rows_e();
std::vector<TableRow> rows_f();
std::vector<TableRow> rows_g();
std::vector<TableRow> rows_h();

// The row files in order, one test each.
inline constexpr std::vector<TableRow> (*kRowFiles[])() = {rows_a, rows_b, rows_c, rows_d,
                                                            rows_e, rows_f, rows_g, rows_h};

}  // namespace merge_table
