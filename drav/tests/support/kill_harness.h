#pragma once
// What the kill tests of whole-tree calls share: a tree of many files whose content tells the
// branch it was written for, and a child program that runs one call through drav.h, printing a
// line that starts with "file" for every path it writes, killed once the parent has read a
// chosen number of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

// Starts `program root branch` and kills it once it reported `stop_after` paths (or lets it end).
inline void run_and_kill(const char* program, const std::filesystem::path& root, const std::string& branch,
                         int stop_after) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // A small pipe keeps the child within a few paths of what the parent has read.
  ::fcntl(out[0], F_SETPIPE_SZ, 4096);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(program, program, root.c_str(), branch.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* lines = ::fdopen(out[0], "r");
  char line[256];
  int seen = 0;
  while (seen < stop_after && std::fgets(line, sizeof line, lines)) {
    if (std::strncmp(line, "file", 4) == 0) ++seen;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::fclose(lines);
}

// How many rounds a kill test runs: `short_run` in CI, more when the variable `name` asks for
// a longer run by hand.
inline int rounds(const char* name, int short_run) {
  const char* more = std::getenv(name);
  return more != nullptr ? std::max(1, std::atoi(more)) : short_run;
}

}  // namespace kill_harness
