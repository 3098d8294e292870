// The stage call through the public header on real working trees: files and folders staged
// and seen by status as staged, what is staged again after an edit, deletions of what the disk
// no longer has, paths outside the working copy and inside its repository folder, names that
// differ only in case, the counts the call reports, and the temporary files killed calls left,
// which a walk of the working tree removes.
#include "file_call_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace file_test;

TEST(StageCall, StagedFilesAndFoldersShowAsStaged) {
  Repository repo;
  repo.write("a.txt", "alpha");
  repo.write("dir/b.txt", "beta");
  repo.write("dir/deep/c.txt", "gamma");
  fs::create_directories(repo.root() / "empty");

  Events staged;
  ASSERT_EQ(repo.stage(staged, {(repo.root()).string()}), 0u) << (staged.errors.empty() ? "" : staged.errors[0]);
  EXPECT_EQ(staged.kinds.front(), DRAV_EVENT_STAGE_START);
  EXPECT_EQ(staged.sorted(staged.staged_files),
            (std::vector<std::string>{"A a.txt", "A dir/b.txt", "A dir/deep/c.txt"}));
  ASSERT_TRUE(staged.final_counts);
  EXPECT_EQ(staged.final_counts->files_added, 3u);
  EXPECT_EQ(staged.final_counts->directories_added, 3u);  // dir, dir/deep, empty
  EXPECT_EQ(staged.final_counts->total, 6u);
  EXPECT_EQ(std::count(staged.kinds.begin(), staged.kinds.end(), DRAV_EVENT_STAGE_STATE), 1);

  Events status;
  ASSERT_EQ(repo.staged_status(status), 0u);
  EXPECT_EQ(status.sorted(status.status_files),
            (std::vector<std::string>{"A a.txt staged dirty", "A dir staged dirty", "A dir/b.txt staged dirty",
                                      "A dir/deep staged dirty", "A dir/deep/c.txt staged dirty",
                                      "A empty staged dirty"}));

  // Staging again with nothing changed writes nothing.
  Events again;
  ASSERT_EQ(repo.stage(again, {repo.root().string()}), 0u);
  EXPECT_TRUE(again.staged_files.empty());
  EXPECT_EQ(std::count(again.kinds.begin(), again.kinds.end(), DRAV_EVENT_STAGE_STATE), 0);
}

TEST(StageCall, DeletionsAndTypeChangesAreStaged) {
  Repository repo;
  repo.write("keep.txt", "keep");
  repo.write("gone.txt", "gone");
  repo.write("swap/inner.txt", "inner");
  Events first;
  ASSERT_EQ(repo.stage(first, {repo.root().string()}), 0u);

  fs::remove(repo.root() / "gone.txt");
  fs::remove_all(repo.root() / "swap");
  repo.write("swap", "now a file");
  Events second;
  ASSERT_EQ(repo.stage(second, {(repo.root() / "gone.txt").string(), (repo.root() / "swap").string()}), 0u)
      << (second.errors.empty() ? "" : second.errors[0]);
  EXPECT_EQ(second.sorted(second.staged_files), (std::vector<std::string>{"A swap", "D gone.txt", "D swap/inner.txt"}));
}

TEST(StageCall, PathsOutsideOrInsideTheRepositoryFolderStageNothing) {
  Repository repo;
  repo.write("a.txt", "alpha");
  const drav_test::TempDir elsewhere("drav-stage-outside");
  Events events;
  ASSERT_EQ(repo.stage(events, {elsewhere.path().string(), (repo.root() / ".drav").string()}), 0u)
      << (events.errors.empty() ? "" : events.errors[0]);
  EXPECT_EQ(events.ignored, std::vector<std::string>{elsewhere.path().string()});
  EXPECT_EQ(events.excluded, std::vector<std::string>{".drav"});
  EXPECT_TRUE(events.staged_files.empty());
  ASSERT_TRUE(events.final_counts);
  EXPECT_EQ(events.final_counts->total, 0u);

  // A path the repository never had and the disk does not have either.
  Events missing;
  EXPECT_EQ(repo.stage(missing, {(repo.root() / "never.txt").string()}), 1u);
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_NE(missing.errors[0].find("Invalid path never.txt"), std::string::npos) << missing.errors[0];
}

TEST(StageCall, NamesDifferingOnlyInCaseStopTheFolder) {
  Repository repo;
  repo.write("docs/Readme.md", "one");
  repo.write("docs/README.md", "two");
  Events events;
  EXPECT_EQ(repo.stage(events, {(repo.root() / "docs").string()}), 1u);
  ASSERT_EQ(events.errors.size(), 1u);
  EXPECT_NE(events.errors[0].find("A name case mismatch was detected"), std::string::npos) << events.errors[0];
}

// Paths staged below a folder spelled in another case than the tracked one, while the tracked
// spelling stands beside it on a disk that tells the two apart: the two folders are one
// folder here and are merged on disk into the spelling the node keeps (the greater of the two
// with case_change 2, the tracked one with 1), as a stage of their directory merges them; a
// later path of the same call below the folder merged, or one given in a spelling the disk
// lacks, is the entry under the spelling the disk has. Where something of one would come under
// a name the other holds, or a file stands in either spelling, the stage refuses, naming the
// two, and the disk stays as it was.
TEST(StageCall, PathsBelowAFolderSpelledAnewBesideTheTrackedOne) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::optional<std::string>>> edits;  // bytes written; none: removed
    std::vector<std::string> staged;                                        // the paths staged in one call
    std::uint32_t case_change;
    std::vector<std::string> disk;  // every entry after the call, folders with a slash
    std::string refusal = {};       // in the error's detail: the call refuses
    std::string tracked = "Lib";    // the folder's spelling in the staged state
    // Second names made for files already written (new name, file), as a merge of the two
    // folders cut short between a file's arrival and its old name's removal leaves them.
    std::vector<std::pair<std::string, std::string>> links = {};
  };
  const std::vector<Case> cases = {
      {"the tracked folder emptied, the new spelling kept",
       {{"src/Lib/run.sh", std::nullopt}, {"src/lib/e.txt", "e\n"}}, {"src/lib/e.txt"}, 2,
       {"g", "src/", "src/lib/", "src/lib/e.txt"}},
      {"the tracked folder emptied, the tracked spelling kept",
       {{"src/Lib/run.sh", std::nullopt}, {"src/lib/e.txt", "e\n"}}, {"src/lib/e.txt"}, 1,
       {"g", "src/", "src/Lib/", "src/Lib/e.txt"}},
      {"the tracked folder holding its file, the new spelling kept",
       {{"src/lib/e.txt", "e\n"}}, {"src/lib/e.txt"}, 2,
       {"g", "src/", "src/lib/", "src/lib/e.txt", "src/lib/run.sh"}},
      {"the tracked folder holding its file, the tracked spelling kept",
       {{"src/lib/e.txt", "e\n"}}, {"src/lib/e.txt"}, 1,
       {"g", "src/", "src/Lib/", "src/Lib/e.txt", "src/Lib/run.sh"}},
      {"a file of one name in both folders",
       {{"src/lib/e.txt", "e\n"}, {"src/lib/run.sh", "another\n"}}, {"src/lib/e.txt"}, 2,
       {"g", "src/", "src/Lib/", "src/Lib/run.sh", "src/lib/", "src/lib/e.txt", "src/lib/run.sh"},
       "\"src/Lib/run.sh\" and \"src/lib/run.sh\" would come under one name"},
      {"a file of one name in both folders, the tracked spelling kept",
       {{"src/lib/e.txt", "e\n"}, {"src/lib/run.sh", "another\n"}}, {"src/lib/e.txt"}, 1,
       {"g", "src/", "src/Lib/", "src/Lib/run.sh", "src/lib/", "src/lib/e.txt", "src/lib/run.sh"},
       "\"src/Lib/run.sh\" and \"src/lib/run.sh\" would come under one name"},
      {"the tracked folder holding its file, the tracked spelling greater",
       {{"src/Lib/e.txt", "e\n"}}, {"src/Lib/e.txt"}, 2,
       {"g", "src/", "src/lib/", "src/lib/e.txt", "src/lib/run.sh"}, {}, "lib"},
      // The tracked file edited and not staged: a rename of case onto it would replace the edit.
      {"a new file beside the tracked one in another case, the tracked spelling kept",
       {{"src/Lib/run.sh", "edited\n"}, {"src/Lib/RUN.sh", "another\n"}}, {"src/Lib/RUN.sh"}, 1,
       {"g", "src/", "src/Lib/", "src/Lib/RUN.sh", "src/Lib/run.sh"},
       "\"src/Lib/RUN.sh\" and \"src/Lib/run.sh\" differ only in letter case"},
      {"a new file beside the tracked one in another case, the new spelling kept",
       {{"src/Lib/run.sh", "edited\n"}, {"src/Lib/RUN.sh", "another\n"}}, {"src/Lib/RUN.sh"}, 2,
       {"g", "src/", "src/Lib/", "src/Lib/RUN.sh", "src/Lib/run.sh"},
       "\"src/Lib/RUN.sh\" and \"src/Lib/run.sh\" differ only in letter case"},
      {"one file under one name in both folders, the tracked spelling kept",
       {{"src/lib/e.txt", "e\n"}}, {"src/lib/e.txt"}, 1,
       {"g", "src/", "src/Lib/", "src/Lib/e.txt", "src/Lib/run.sh"}, {}, "Lib", {{"src/Lib/e.txt", "src/lib/e.txt"}}},
      {"one file under one name in both folders, the new spelling kept",
       {{"src/lib/e.txt", "e\n"}}, {"src/lib/e.txt"}, 2,
       {"g", "src/", "src/lib/", "src/lib/e.txt", "src/lib/run.sh"}, {}, "Lib", {{"src/Lib/e.txt", "src/lib/e.txt"}}},
      {"a folder the tracked one lacks, at depth",
       {{"src/lib/deep/er/d.txt", "d\n"}}, {"src/lib/deep/er/d.txt"}, 1,
       {"g", "src/", "src/Lib/", "src/Lib/deep/", "src/Lib/deep/er/", "src/Lib/deep/er/d.txt", "src/Lib/run.sh"}},
      // Several paths in one call: a later one below a folder an earlier one merged is found
      // under the spelling the merge left, as is one given in the spelling the disk lacks.
      {"two paths below the new spelling, the tracked spelling kept",
       {{"src/lib/e.txt", "e\n"}, {"src/lib/f.txt", "f\n"}}, {"src/lib/e.txt", "src/lib/f.txt"}, 1,
       {"g", "src/", "src/Lib/", "src/Lib/e.txt", "src/Lib/f.txt", "src/Lib/run.sh"}},
      {"two paths below the new spelling, the greater tracked spelling kept",
       {{"src/Lib/e.txt", "e\n"}, {"src/Lib/f.txt", "f\n"}}, {"src/Lib/e.txt", "src/Lib/f.txt"}, 2,
       {"g", "src/", "src/lib/", "src/lib/e.txt", "src/lib/f.txt", "src/lib/run.sh"}, {}, "lib"},
      {"three paths in two folders spelled anew",
       {{"src/lib/e.txt", "e\n"}, {"Src/h.txt", "h\n"}, {"src/lib/deep/d.txt", "d\n"}},
       {"src/lib/e.txt", "Src/h.txt", "src/lib/deep/d.txt"}, 1,
       {"g", "src/", "src/Lib/", "src/Lib/deep/", "src/Lib/deep/d.txt", "src/Lib/e.txt", "src/Lib/run.sh",
        "src/h.txt"}},
      {"a path given in both spellings, the new one first",
       {{"src/lib/e.txt", "e\n"}}, {"src/lib/e.txt", "src/Lib/e.txt"}, 1,
       {"g", "src/", "src/Lib/", "src/Lib/e.txt", "src/Lib/run.sh"}},
      {"a path given in both spellings, the tracked one first",
       {{"src/lib/e.txt", "e\n"}}, {"src/Lib/e.txt", "src/lib/e.txt"}, 1,
       {"g", "src/", "src/Lib/", "src/Lib/e.txt", "src/Lib/run.sh"}},
      {"a path given in both spellings, the new spelling kept",
       {{"src/lib/e.txt", "e\n"}}, {"src/lib/e.txt", "src/Lib/e.txt"}, 2,
       {"g", "src/", "src/lib/", "src/lib/e.txt", "src/lib/run.sh"}},
      {"a tracked file given below the new spelling",
       {{"src/lib/e.txt", "e\n"}}, {"src/lib/e.txt", "src/lib/run.sh"}, 1,
       {"g", "src/", "src/Lib/", "src/Lib/e.txt", "src/Lib/run.sh"}},
      {"a tracked file given in a spelling neither folder has",
       {{"src/Lib/run.sh", std::nullopt}, {"src/LIB/run.sh", "edited\n"}}, {"src/lib/run.sh"}, 1,
       {"g", "src/", "src/Lib/", "src/Lib/run.sh"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    repo.write("src/" + c.tracked + "/run.sh", "run\n");
    repo.write("g", "g\n");
    Events base;
    ASSERT_EQ(repo.stage(base, {repo.root().string()}), 0u) << first_error(base);
    for (const auto &[path, bytes] : c.edits) {
      if (bytes) repo.write(path, *bytes);
      else fs::remove(repo.root() / path);
    }
    for (const auto &[name, file] : c.links) fs::create_hard_link(repo.root() / file, repo.root() / name);
    std::map<std::string, std::string> before;
    for (const auto &entry : fs::recursive_directory_iterator(repo.root())) {
      const std::string path = fs::relative(entry.path(), repo.root()).generic_string();
      if (path.rfind(".drav", 0) != 0 && entry.is_regular_file())
        before[path] = (std::stringstream() << std::ifstream(entry.path()).rdbuf()).str();
    }
    Events staged;
    std::vector<std::string> given;
    for (const std::string &path : c.staged) given.push_back(repo.at(path));
    const std::uint32_t rc = repo.stage(staged, given, true, c.case_change);
    std::vector<std::string> disk;
    std::map<std::string, std::string> after;
    for (const auto &entry : fs::recursive_directory_iterator(repo.root())) {
      const std::string path = fs::relative(entry.path(), repo.root()).generic_string();
      if (path.rfind(".drav", 0) == 0) continue;
      disk.push_back(path + (entry.is_directory() ? "/" : ""));
      if (entry.is_regular_file()) after[path] = (std::stringstream() << std::ifstream(entry.path()).rdbuf()).str();
    }
    std::sort(disk.begin(), disk.end());
    EXPECT_EQ(disk, c.disk);
    if (!c.refusal.empty()) {
      EXPECT_EQ(rc, 1u);
      EXPECT_EQ(first_error(staged), "A name case mismatch was detected");
      EXPECT_TRUE(std::any_of(staged.details.begin(), staged.details.end(),
                              [&](const std::string &line) { return line.find(c.refusal) != std::string::npos; }))
          << ::testing::PrintToString(staged.details);
      EXPECT_EQ(after, before);
      continue;
    }
    if (rc != 0) {
      ADD_FAILURE() << first_error(staged) << ": " << ::testing::PrintToString(staged.details);
      continue;
    }
    // Every byte is still there, under the spelling kept (the disk's spellings are checked above).
    const auto lower = [](std::string text) {
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
      return text;
    };
    std::map<std::string, std::string> kept;
    for (const auto &[path, bytes] : after) kept[lower(path)] = bytes;
    for (const auto &[path, bytes] : before) EXPECT_EQ(kept[lower(path)], bytes) << path;
    // The stage names each folder as the disk does, so that a scan finds each file where the
    // staged state has it, and holds every file on disk (a path found under another spelling
    // is the file staged, not its deletion).
    std::set<std::string> in_state;
    for (const std::string &line : repo.status_lines()) {
      const std::string path = line.substr(2, line.find(" staged") - 2);
      in_state.insert(path);
      if (const std::size_t slash = path.rfind('/'); slash != std::string::npos) {
        EXPECT_EQ(std::count(disk.begin(), disk.end(), path.substr(0, slash + 1)), 1) << line;
      }
    }
    for (const auto &[path, bytes] : after) EXPECT_TRUE(in_state.count(path)) << path << " is not staged";
  }
}

// The next call that walks the working tree (a status scan, a stage) removes the temporary
// files a killed call left beside the files it was writing, and reports none of them; a user's
// file, folder or link whose name only looks like one stays, and is a user's file to the call.
TEST(StageCall, AWalkRemovesTheTemporariesKilledCallsLeft) {
  struct NextCall {
    const char *name;
    std::function<std::uint32_t(Repository &, Events &)> run;
    std::function<std::vector<std::string>(const Events &)> reported;  // "A path" lines
  };
  auto first_words = [](const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &line : lines) out.push_back(line.substr(0, line.find(' ', 2)));
    return out;
  };
  const NextCall calls[] = {
      {"status scan",
       [](Repository &repo, Events &events) {
         DravRepositoryStatusArgs args{};
         args.scan = 1;
         return drav_repository_status(&repo.globals(), &args, events.user_data(), &Events::callback);
       },
       [&](const Events &events) { return first_words(events.status_files); }},
      {"stage", [](Repository &repo, Events &events) { return repo.stage(events, {repo.root().string()}); },
       [&](const Events &events) { return first_words(events.staged_files); }},
  };
  // Named as the library names the temporary of a file it writes: the target's name with the
  // suffix after its extension (a dot stands in for a missing one).
  const std::vector<std::string> left = {"a.txt.~dravtemp", "Makefile..~dravtemp", "d/x.md.~dravtemp",
                                         "d/gone.bin.~dravtemp", "d/e/shared.txt~theirs.~dravtemp"};
  // Files of the user's that merely look like temporaries.
  const std::vector<std::string> kept = {"notes.~dravtemp", "a.txt.~dravtemp.bak", "a.txt~dravtemp",
                                         "d/x.md.dravtemp", "d/e/.~dravtemp"};
  const std::set<std::string> shown = {"A a.txt.~dravtemp.bak", "A a.txt~dravtemp", "A d/x.md.dravtemp"};
  for (const NextCall &call : calls) {
    SCOPED_TRACE(call.name);
    Repository repo;
    repo.write("a.txt", "alpha");
    repo.write("Makefile", "all:");
    repo.write("d/x.md", "ex");
    repo.write("d/e/shared.txt", "shared");
    for (const std::string &path : left) repo.write(path, "half written");
    for (const std::string &path : kept) repo.write(path, "mine: " + path);
    repo.write("folder.txt.~dravtemp/inside.txt", "mine");
    fs::create_symlink("a.txt", repo.root() / "link.txt.~dravtemp");
    // The calls that left them ended before this one began (file times come from a clock
    // that moves in steps of a few milliseconds).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    Events events;
    ASSERT_EQ(call.run(repo, events), 0u) << first_error(events);
    for (const std::string &path : left) EXPECT_FALSE(fs::exists(fs::symlink_status(repo.root() / path))) << path;
    for (const std::string &path : kept) {
      std::ifstream in(repo.root() / path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes, "mine: " + path);
    }
    EXPECT_TRUE(fs::exists(repo.root() / "folder.txt.~dravtemp/inside.txt"));
    EXPECT_TRUE(fs::is_symlink(repo.root() / "link.txt.~dravtemp"));
    const std::vector<std::string> reported = call.reported(events);
    for (const std::string &line : reported) {
      EXPECT_EQ(std::find(left.begin(), left.end(), line.substr(2)), left.end()) << line;
    }
    for (const std::string &line : shown) {
      EXPECT_NE(std::find(reported.begin(), reported.end(), line), reported.end()) << line;
    }
  }
}

}  // namespace
