#pragma once
// What the kill tests of whole-tree calls share: a tree of many files whose content tells the
// branch it was written for, and a child program that runs one call through drav.h, printing a
// line that starts with "file" for every path it writes, killed once the parent has read a
// chosen number of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "drav_test/run_and_kill.h"

namespace kill_harness {

// The content of file `i` on `branch`: the same size on every branch, so that only the bytes
// tell the branches apart.
inline std::string content_of(int i, const std::string& branch) {
  std::string unit = branch + " file " + std::to_string(i) + " ";
  std::string out;
  const std::size_t size = static_cast<std::size_t>(i) * 37 % 6000 + 1;
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// The path of file `i`, spread over 50 folders of 7 subfolders.
inline std::string path_of(int i) {
  return "d" + std::to_string(i % 50) + "/e" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts the child `argv` and kills it once it reported `stop_after` paths (or lets it end),
// and, when `until` is given, once that holds as well.
inline void run_and_kill(const std::vector<std::string>& argv, int stop_after, std::function<bool()> until = {}) {
  drav_test::KillPoint point;
  point.after_lines = static_cast<std::size_t>(stop_after);
  point.may_end = true;
  // A small pipe keeps the child's reports within a few paths of what the parent has read (the
  // call itself runs on, but cannot end before they are read).
  point.pipe_bytes = 4096;
  point.until = std::move(until);
  drav_test::run_and_kill(argv, point);
}

// The same for a child that takes a working tree and a branch: `program root branch`.
inline void run_and_kill(const char* program, const std::filesystem::path& root, const std::string& branch,
                         int stop_after, std::function<bool()> until = {}) {
  run_and_kill({program, root.string(), branch}, stop_after, std::move(until));
}

// `files` files committed on "main", then each rewritten and committed on the branch "feature"
// (whose id is `feature_id`), where the working copy is left.
template <typename Repository>
void commit_main_and_feature(Repository& repo, int files, const std::string& feature_id) {
  for (int i = 0; i < files; ++i) repo.write(path_of(i), content_of(i, "main"));
  repo.commit_all("main");
  repo.make_branch("feature", feature_id);
  for (int i = 0; i < files; ++i) repo.write(path_of(i), content_of(i, "feature"));
  repo.commit_all("feature");
}

// The first of `files` paths under `root` that still holds `branch`'s version; -1 when none does.
inline int first_still_holding(const std::filesystem::path& root, int files, const std::string& branch) {
  for (int i = 0; i < files; ++i)
    if (slurp(root / path_of(i)) == content_of(i, branch)) return i;
  return -1;
}

// A call that was killed or completed leaves no temporary file in the working tree (the
// repository's own folder aside).
inline void expect_no_temporary_files(const std::filesystem::path& root) {
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".drav") {
      it.disable_recursion_pending();
      continue;
    }
    EXPECT_EQ(it->path().string().find(".~dravtemp"), std::string::npos) << it->path();
  }
}

// How many rounds a kill test runs: `short_run` in CI, more when the variable `name` asks for
// a longer run by hand.
inline int rounds(const char* name, int short_run) {
  const char* more = std::getenv(name);
  return more != nullptr ? std::max(1, std::atoi(more)) : short_run;
}

}  // namespace kill_harness
