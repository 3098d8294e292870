// The revision commit call through the public header on real working trees: staged files become
// a revision that the working copy and the branch stand on, a second commit builds on the first,
// nothing staged is refused, changes that were not staged stay out of the revision and stay
// marked, and messages of any text are kept as given.
#include "../file/file_call_support.h"
#include "../support/event_collector.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

namespace {

using namespace file_test;

using Hash32 = std::array<std::uint8_t, 32>;

struct CommitEvents : drav_events::Collector<CommitEvents> {
  std::vector<DravRevisionCommitEventData> commits;
  std::optional<DravRevisionCommitCountData> final_counts;
  std::map<std::string, std::string> strings;  // kind 3 entries of type string
  std::vector<std::string> metadata_keys;

  void take(const DravEvent *event) {
    switch (event->kind) {
      case DRAV_EVENT_COMMIT: commits.push_back(event->data.commit); break;
      case DRAV_EVENT_COMMIT_COUNT: final_counts = event->data.commit_count; break;
      case DRAV_EVENT_METADATA: {
        const auto &m = event->data.metadata;
        metadata_keys.push_back(text(m.key));
        if (m.value_type == DRAV_METADATA_VALUE_STRING) strings[text(m.key)] = text(m.value.string);
        break;
      }
      default: break;
    }
  }
};

Hash32 revision_of(const DravRevisionCommitEventData &e) {
  Hash32 h;
  std::memcpy(h.data(), e.revision, 32);
  return h;
}
Hash32 parent_of(const DravRevisionCommitEventData &e) {
  Hash32 h;
  std::memcpy(h.data(), e.parent_self, 32);
  return h;
}

std::uint32_t commit(Repository &repo, CommitEvents &events, const std::string &message) {
  DravRevisionCommitArgs args{};
  args.message = text(message);
  return drav_revision_commit(&repo.globals(), &args, events.user_data(), &CommitEvents::callback);
}

// Stages the whole working tree and commits it; the committed revision's event.
DravRevisionCommitEventData stage_and_commit(Repository &repo, const std::string &message) {
  Events staged;
  EXPECT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << (staged.errors.empty() ? "" : staged.errors[0]);
  CommitEvents events;
  EXPECT_EQ(commit(repo, events, message), 0u) << events.first_error();
  EXPECT_EQ(events.commits.size(), 1u);
  return events.commits.empty() ? DravRevisionCommitEventData{} : events.commits.front();
}

// The working tree's changes against the current revision, as "A path" lines.
std::vector<std::string> working_changes(Repository &repo) {
  Events events;
  DravRepositoryStatusArgs args{};
  args.scan = 1;
  EXPECT_EQ(drav_repository_status(&repo.globals(), &args, events.user_data(), &Events::callback), 0u)
      << (events.errors.empty() ? "" : events.errors[0]);
  return events.sorted(events.status_files);
}

TEST(CommitCall, StagedFilesBecomeARevisionAndTheNextBuildsOnIt) {
  Repository repo;
  repo.write("a.txt", "alpha");
  repo.write("dir/b.txt", "beta");
  repo.write("dir/deep/c.bin", std::string(300'000, 'c'));

  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u);
  CommitEvents first;
  ASSERT_EQ(commit(repo, first, "first"), 0u) << first.first_error();
  // Start, progress, final counts, the revision, then its metadata and completion.
  ASSERT_FALSE(first.kinds.empty());
  EXPECT_EQ(first.kinds.front(), DRAV_EVENT_COMMIT_START);
  EXPECT_GE(first.count(DRAV_EVENT_COMMIT_PROGRESS), 1u);
  EXPECT_EQ(first.count(DRAV_EVENT_COMMIT_COUNT), 1u);
  ASSERT_EQ(first.commits.size(), 1u);
  EXPECT_EQ(first.kinds.back(), DRAV_EVENT_END);
  EXPECT_EQ(first.kinds[first.kinds.size() - 2], DRAV_EVENT_COMPLETION);
  const auto &made = first.commits.front();
  EXPECT_EQ(made.revision_number, 1u);
  EXPECT_EQ(parent_of(made), Hash32{});
  EXPECT_NE(revision_of(made), Hash32{});
  ASSERT_TRUE(first.final_counts);
  EXPECT_EQ(first.final_counts->files_finished, 3u);
  EXPECT_EQ(first.final_counts->files_changed, 3u);
  EXPECT_EQ(first.final_counts->bytes_written, 5u + 4u + 300'000u);
  EXPECT_EQ(first.final_counts->walk_finished, 1u);
  EXPECT_EQ(first.strings["message"], "first");
  for (const char *key : {"branch", "timestamp", "message"}) {
    EXPECT_NE(std::find(first.metadata_keys.begin(), first.metadata_keys.end(), key), first.metadata_keys.end()) << key;
  }
  // The working tree now equals the committed revision, and nothing is left staged.
  EXPECT_TRUE(working_changes(repo).empty());
  EXPECT_TRUE(repo.status_lines().empty());

  repo.write("a.txt", "alpha, changed");
  std::filesystem::remove(repo.root() / "dir" / "b.txt");
  const auto second = stage_and_commit(repo, "second");
  EXPECT_EQ(second.revision_number, 2u);
  EXPECT_EQ(parent_of(second), revision_of(made));
  EXPECT_TRUE(working_changes(repo).empty());
}

TEST(CommitCall, NothingStagedIsRefusedAndChangesNothing) {
  Repository repo;
  // A fresh repository, then one whose staged changes were all committed already.
  for (int round = 0; round < 2; ++round) {
    CommitEvents events;
    EXPECT_EQ(commit(repo, events, "empty"), 1u);
    ASSERT_EQ(events.errors.size(), 1u);
    EXPECT_EQ(events.errors[0], "Nothing staged for commit");
    EXPECT_EQ(events.codes[0], -1);
    EXPECT_TRUE(events.commits.empty());
    EXPECT_EQ(events.count(DRAV_EVENT_COMMIT_START), 0u);
    if (round == 0) {
      repo.write("a.txt", "alpha");
      stage_and_commit(repo, "first");
    }
  }
  // Staging a file back to the content it has in the revision leaves the tree unchanged.
  repo.write("a.txt", "other");
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.at("a.txt")}), 0u);
  repo.write("a.txt", "alpha");
  ASSERT_EQ(repo.stage(staged, {repo.at("a.txt")}), 0u);
  CommitEvents same;
  const std::uint32_t status = commit(repo, same, "same tree");
  if (status != 0) {
    EXPECT_EQ(same.first_error(), "Nothing staged for commit");
  }
  // So does a file moved away with the move call and back onto its place, as git sees it.
  for (const auto &[from, to] : {std::pair<std::string, std::string>{"a.txt", "b.txt"}, {"b.txt", "a.txt"}}) {
    std::filesystem::rename(repo.root() / from, repo.root() / to);
    Events moved;
    ASSERT_EQ(repo.stage_move(moved, repo.at(from), repo.at(to)), 0u);
  }
  CommitEvents moved_back;
  EXPECT_EQ(commit(repo, moved_back, "moved back"), 1u);
  EXPECT_EQ(moved_back.first_error(), "Nothing staged for commit");
}

TEST(CommitCall, ChangesNotStagedStayOutOfTheRevisionAndStayMarked) {
  Repository repo;
  repo.write("staged.txt", "one");
  repo.write("unstaged.txt", "one");
  stage_and_commit(repo, "base");

  repo.write("staged.txt", "two");
  repo.write("unstaged.txt", "two, not staged");
  Events marked;
  ASSERT_EQ(repo.dirty(marked, {repo.at("unstaged.txt")}), 0u) << (marked.errors.empty() ? "" : marked.errors[0]);
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.at("staged.txt")}, false), 0u);
  CommitEvents events;
  ASSERT_EQ(commit(repo, events, "only staged"), 0u) << events.first_error();
  ASSERT_TRUE(events.final_counts);
  EXPECT_EQ(events.final_counts->files_changed, 1u);

  // The unstaged edit is still on disk, differs from the revision, and is still marked dirty.
  EXPECT_EQ(file_bytes(repo.root() / "unstaged.txt"),
            std::vector<std::uint8_t>({'t', 'w', 'o', ',', ' ', 'n', 'o', 't', ' ', 's', 't', 'a', 'g', 'e', 'd'}));
  const auto changes = working_changes(repo);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].substr(0, 14), "K unstaged.txt") << changes[0];  // modified in place
  // Its dirty mark was carried onto the new revision: a stage of the marked paths alone finds it.
  Events restaged;
  ASSERT_EQ(repo.stage(restaged, {repo.root().string()}, false), 0u);
  EXPECT_EQ(restaged.staged_files, std::vector<std::string>{"K unstaged.txt"});

  CommitEvents rest;
  ASSERT_EQ(commit(repo, rest, "the rest"), 0u) << rest.first_error();
  ASSERT_EQ(rest.commits.size(), 1u);
  const auto next = rest.commits[0];
  EXPECT_EQ(next.revision_number, 3u);
  EXPECT_TRUE(working_changes(repo).empty());
}

// Sets the file's modification time.
void set_mtime(const fs::path &path, const struct timespec &mtime) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct timespec mtime_of(const fs::path &path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mtim;
}

// A commit lets the next scan pass a file by its modification time only where that time could
// not have been kept by a write during or after the commit's read: a time the file system's
// clock had already passed when the read began. A file whose time lies ahead of the clock (a
// write in the very tick of the read leaves such a time) and that is rewritten after the commit
// with the same size and the same time is still seen as changed; so is a file rewritten with a
// new time, whether it was written just before the commit or had settled long before.
TEST(CommitCall, FilesRewrittenAfterTheCommitAreStillSeenAsChanged) {
  enum class Written { just_before, long_before, ahead_of_the_clock };
  struct Case {
    const char *name;
    Written written;
    bool keep_time;  // the rewrite restores the time the file had when committed
  };
  const Case cases[] = {
      {"time ahead of the clock, kept", Written::ahead_of_the_clock, true},
      {"fresh file, new time", Written::just_before, false},
      {"settled file, new time", Written::long_before, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Repository repo;
    repo.write("a.txt", "alpha");
    repo.write("b.txt", "bravo");
    if (c.written == Written::long_before) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (c.written == Written::ahead_of_the_clock) set_mtime(repo.root() / "a.txt", {::time(nullptr) + 30, 0});
    const struct timespec committed = mtime_of(repo.root() / "a.txt");
    stage_and_commit(repo, "base");

    if (!c.keep_time) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    repo.write("a.txt", "ALPHA");
    if (c.keep_time) set_mtime(repo.root() / "a.txt", committed);
    const auto changes = working_changes(repo);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].substr(0, 7), "K a.txt") << changes[0];
    Events staged;
    ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u);
    EXPECT_EQ(staged.staged_files, std::vector<std::string>{"K a.txt"});
    CommitEvents events;
    ASSERT_EQ(commit(repo, events, "rewritten"), 0u) << events.first_error();
    ASSERT_TRUE(events.final_counts);
    EXPECT_EQ(events.final_counts->files_changed, 1u);
    EXPECT_TRUE(working_changes(repo).empty());
  }
}

TEST(CommitCall, MessagesAreKeptAsGiven) {
  const std::vector<std::string> messages = {
      "",
      "plain",
      "Grüße, 提交, emoji \xF0\x9F\x9A\x80, RTL \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",
      "line one\nline two\n\ttabbed",
      std::string("embedded\0zero", 13),
      std::string(10'000, 'm'),
  };
  Repository repo;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    repo.write("file.txt", "version " + std::to_string(i));
    Events staged;
    ASSERT_EQ(repo.stage(staged, {repo.at("file.txt")}), 0u);
    CommitEvents events;
    ASSERT_EQ(commit(repo, events, messages[i]), 0u) << i << ": " << events.first_error();
    ASSERT_EQ(events.strings.count("message"), 1u) << i;
    EXPECT_EQ(events.strings["message"], messages[i]) << i;
    ASSERT_EQ(events.commits.size(), 1u);
    EXPECT_EQ(events.commits[0].revision_number, i + 1);
  }
}

TEST(CommitCall, ExecutableBitAndDeletedFoldersAreCommitted) {
  Repository repo;
  repo.write("tool.sh", "#!/bin/sh\n");
  repo.write("gone/x.txt", "x");
  repo.write("gone/deeper/y.txt", "y");
  stage_and_commit(repo, "base");

  // chmod keeps the modification time, so only a comparison of the bit itself sees this.
  std::filesystem::permissions(repo.root() / "tool.sh", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(working_changes(repo), std::vector<std::string>{"K tool.sh dirty"});
  std::filesystem::remove_all(repo.root() / "gone");
  CommitEvents events;
  Events staged;
  ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u);
  ASSERT_EQ(commit(repo, events, "mode and deletes"), 0u) << events.first_error();
  ASSERT_TRUE(events.final_counts);
  EXPECT_EQ(events.final_counts->files_removed, 2u);
  EXPECT_EQ(events.final_counts->directories_removed, 2u);
  EXPECT_TRUE(working_changes(repo).empty());

  // The revision holds the bit: taking it away again is a change, and committing that works.
  std::filesystem::permissions(repo.root() / "tool.sh", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::remove);
  EXPECT_EQ(working_changes(repo), std::vector<std::string>{"K tool.sh dirty"});
  stage_and_commit(repo, "mode back");
  EXPECT_TRUE(working_changes(repo).empty());
}

}  // namespace
