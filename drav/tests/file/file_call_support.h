/*
 * Wraps the public file calls for tests, so that a test names paths and then reads back what the
 * call reported. A Repository owns a temporary folder and the globals of a repository made in it,
 * and its methods fill a zeroed argument struct and run one call. The call gets the address of an
 * Events object as a plain number, and Events::callback turns it back into a pointer and appends
 * what arrives to that object's lists. Tests read these lists without the lock, so they must wait
 * until the call has returned.
 */
#pragma once
// The file calls through the public header on a real working tree: a repository made in a
// temporary folder, files written into it, and the events of each call as the caller sees them.
#include "../repository/repository_test_support.h"

#include "drav_test/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

namespace file_test {

namespace fs = std::filesystem;
using namespace repository_test;

// The address of this object is what a call carries as user data, so it must stay in place and
// outlive the call. The mutex member keeps it from being copied or moved. Nothing is cleared
// between calls, so reusing one object for two calls mixes their events.
struct Events {
  std::mutex mu;
  std::vector<std::uint32_t> kinds;
  std::vector<std::string> staged_files;  // "A path" / "D path" / "K path" from kind 107
  std::vector<std::string> status_files;  // kind 152: "A path staged" ...
  std::vector<std::string> status_moves;  // kind 152 with a from-path: "to <- from"
  std::vector<std::string> ignored, excluded, errors;
  std::vector<std::string> details;  // the lines that say what an error was about
  std::map<std::string, std::uint64_t> status_sizes;  // kind 152: the size per staged path
  std::optional<DravFileStageCountData> final_counts;
  std::vector<std::string> unstaged_nodes;  // kind 112: "0 path" / "2 path"
  std::optional<DravFileUnstageCountData> unstage_counts;

  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<Events *>(user_data);
    std::lock_guard guard(self->mu);
    // Builds the string from pointer and length, so no terminating NUL is needed. A length of zero
    // returns before the pointer is read.
    auto text = [](const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); };
    // Log events leave before the push to `kinds`, so count() finds none of them.
    if (event->kind == DRAV_EVENT_LOG) {
      if (text(event->data.log.target) == "drav::detail") self->details.push_back(text(event->data.log.message));
      return;
    }
    self->kinds.push_back(event->kind);
    switch (event->kind) {
      case DRAV_EVENT_STAGE_FILE:
        // The action is an index into the five letters: 0 gives K, 1 A, 2 D, 3 M, 4 C. Action 1 on
        // a.txt is stored as "A a.txt".
        self->staged_files.push_back(std::string(1, "KADMC"[event->data.stage_file.action]) + " " +
                                     text(event->data.stage_file.path));
        break;
      case DRAV_EVENT_STAGE_END: self->final_counts = event->data.stage_count; break;
      case DRAV_EVENT_STATUS_FILE: {
        const auto &f = event->data.status_file;
        if (f.is_staged) self->status_sizes[text(f.path)] = f.size;
        // The flags follow the path in this fixed order, so an added file that is staged and dirty
        // reads "A a.txt staged dirty". Tests compare whole lines or their beginnings, which makes
        // the order part of what they rely on.
        self->status_files.push_back(std::string(1, "KADMC"[f.action]) + " " + text(f.path) +
                                     (f.is_staged ? " staged" : "") + (f.is_dirty ? " dirty" : "") +
                                     (f.is_merge ? " merge" : "") + (f.is_conflict ? " conflict" : ""));
        if (f.from_path.len != 0) self->status_moves.push_back(text(f.path) + " <- " + text(f.from_path));
        break;
      }
      case DRAV_EVENT_UNSTAGE_NODE:
        self->unstaged_nodes.push_back(std::to_string(event->data.unstage_node.kind) + " " +
                                       text(event->data.unstage_node.path));
        break;
      case DRAV_EVENT_UNSTAGE_END: self->unstage_counts = event->data.unstage_count; break;
      case DRAV_EVENT_PATH_IGNORED: self->ignored.push_back(text(event->data.path_ignored.path)); break;
      case DRAV_EVENT_PATH_EXCLUDED: self->excluded.push_back(text(event->data.path_excluded.path)); break;
      case DRAV_EVENT_ERROR: self->errors.push_back(text(event->data.error.message)); break;
      default: break;
    }
  }
  std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(this); }
  std::size_t count(std::uint32_t kind) { return std::count(kinds.begin(), kinds.end(), kind); }
  // Takes the list by value, so the stored one keeps the order in which the events came.
  std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

inline std::string first_error(const Events &events) {
  return events.errors.empty() ? std::string() : events.errors[0];
}

class Repository {
 public:
  // Uses EXPECT because a failing ASSERT expands to a return with a value, which a constructor
  // does not allow. A test whose repository could not be made therefore runs on and fails at its
  // first call.
  Repository() : dir_("drav-stage"), globals_(dir_.path().string()) {
    Recorder created;
    EXPECT_EQ(create(globals_, "stage", created), 0u);
  }
  const fs::path &root() const { return dir_.path(); }
  void write(const std::string &relative, const std::string &content) {
    // Missing parent folders are made first, as ofstream does not make them. The file is
    // truncated, binary mode keeps "\r\n" as given, and the unnamed stream closes at the end of
    // its statement, so a following call finds the full content on disk.
    const fs::path path = root() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::vector<DravString> texts(const std::vector<std::string> &paths) {
    std::vector<DravString> list;
    // The loop variable is a reference, so an entry is made from the caller's string and not from
    // a copy that ends with the iteration.
    for (const auto &p : paths) list.push_back(text(p));
    return list;
  }
  std::uint32_t stage(Events &events, const std::vector<std::string> &paths, bool scan = true, std::uint32_t case_change = 0) {
    // DravStringArray holds a bare pointer into this vector, so the vector has to be a named local
    // that lives until the call returns. The other calls that take a list do the same.
    std::vector<DravString> list = texts(paths);
    DravFileStageArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    args.case_change = case_change;
    args.scan = scan;
    return drav_file_stage(&globals_.record, &args, events.user_data(), &Events::callback);
  }
  // One of the dirty, copy, move, stage-move, unstage and stage-merge calls.
  std::uint32_t dirty(Events &events, const std::vector<std::string> &paths) {
    std::vector<DravString> list = texts(paths);
    DravFileDirtyArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    return drav_file_dirty(&globals_.record, &args, events.user_data(), &Events::callback);
  }
  std::uint32_t dirty_copy(Events &events, const std::string &from, const std::string &to) {
    DravFileDirtyCopyArgs args{};
    args.from_path = text(from);
    args.to_path = text(to);
    return drav_file_dirty_copy(&globals_.record, &args, events.user_data(), &Events::callback);
  }
  std::uint32_t dirty_move(Events &events, const std::string &from, const std::string &to) {
    DravFileDirtyMoveArgs args{};
    args.from_path = text(from);
    args.to_path = text(to);
    return drav_file_dirty_move(&globals_.record, &args, events.user_data(), &Events::callback);
  }
  std::uint32_t stage_move(Events &events, const std::string &from, const std::string &to) {
    DravFileStageMoveArgs args{};
    args.from_path = text(from);
    args.to_path = text(to);
    return drav_file_stage_move(&globals_.record, &args, events.user_data(), &Events::callback);
  }
  std::uint32_t unstage(Events &events, const std::vector<std::string> &paths) {
    std::vector<DravString> list = texts(paths);
    DravFileUnstageArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    return drav_file_unstage(&globals_.record, &args, events.user_data(), &Events::callback);
  }
  std::uint32_t stage_merge(Events &events, const std::vector<std::string> &paths) {
    std::vector<DravString> list = texts(paths);
    DravFileStageMergeArgs args{};
    args.paths = DravStringArray{list.data(), list.size()};
    return drav_file_stage_merge(&globals_.record, &args, events.user_data(), &Events::callback);
  }
  // The status of the staged state: "A path staged dirty" per node the status reports.
  std::vector<std::string> status_lines() {
    // A fresh Events keeps earlier calls out of the result, and sorting frees the comparison from
    // the order of the events.
    Events events;
    EXPECT_EQ(staged_status(events), 0u) << (events.errors.empty() ? "" : events.errors[0]);
    return events.sorted(events.status_files);
  }
  drav_globals_t &globals() { return globals_.record; }
#ifdef STATE_PROMOTE_PATH
  // The staged state made the current one, as a commit would leave it.
  void promote() {
    // The quotes let the shell take a folder with spaces as one argument. The path itself must not
    // hold a single quote.
    const std::string command = std::string(STATE_PROMOTE_PATH) + " '" + root().string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // A pending merge in the staged state whose results are `paths` (repository-relative).
  void pending_merge(const std::vector<std::string> &paths) {
    std::string command = std::string(STATE_PROMOTE_PATH) + " '" + root().string() + "' merge";
    for (const auto &p : paths) command += " '" + p + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
#endif
  // The calls are given absolute paths, while events such as those of status name paths relative
  // to the root. An argument that is already absolute would replace the root under the path
  // operator.
  std::string at(const std::string &relative) const { return (root() / relative).string(); }

  std::uint32_t staged_status(Events &events) {
    DravRepositoryStatusArgs args{};
    args.staged = 1;
    return drav_repository_status(&globals_.record, &args, events.user_data(), &Events::callback);
  }

 private:
  // Must stay declared before `globals_`, whose initialiser reads its path. Members are destroyed
  // in reverse order, so the folder also outlasts the globals.
  drav_test::TempDir dir_;
  Globals globals_;
};

}  // namespace file_test
