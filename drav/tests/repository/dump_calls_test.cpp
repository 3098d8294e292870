// The repository dump call through the public header: the staged state's identity, header
// figures and node tree as events, bounded by a depth or started at a path (paths are absolute
// or relative to the process's folder, as for every call); a path the state
// does not hold ends the dump with its end event before the error, and a revision that does not
// resolve dumps nothing.
#include "../file/file_call_support.h"
#include "../support/event_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace file_test;

struct DumpEvents : drav_events::Collector<DumpEvents> {
  std::vector<std::string> paths;    // kind 150, in the order sent
  std::vector<std::string> infos;
  std::vector<std::uint8_t> dumped_revision;  // kind 140
  std::vector<std::uint8_t> repository_id;
  std::vector<std::uint8_t> header_revision;  // kind 149
  std::uint64_t block_count = 0;

  void take(const DravEvent *event) {
    switch (event->kind) {
      case DRAV_EVENT_NODE_DUMP:
        paths.push_back(text(event->data.node_dump.path));
        infos.push_back(text(event->data.node_dump.info));
        break;
      case DRAV_EVENT_REPOSITORY_DUMP_STATE:
        repository_id.assign(event->data.dump_state.repository_id, event->data.dump_state.repository_id + 16);
        dumped_revision.assign(event->data.dump_state.revision, event->data.dump_state.revision + 32);
        break;
      case DRAV_EVENT_REPOSITORY_DUMP_HEADER:
        header_revision.assign(event->data.dump_header.revision, event->data.dump_header.revision + 32);
        block_count = event->data.dump_header.count;
        break;
      default: break;
    }
  }
  std::vector<std::string> sorted_paths() const {
    std::vector<std::string> out = paths;
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::uint32_t dump(Repository &repo, DumpEvents &events, const std::string &revision, const std::string &path,
                   std::uint64_t max_depth) {
  DravRepositoryDumpArgs args{};
  args.revision = text(revision);
  args.path = text(path);
  args.max_depth = max_depth;
  return drav_repository_dump(&repo.globals(), &args, events.user_data(), &DumpEvents::callback);
}

class DumpCall : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("a.txt", "alpha");
    repo.write("dir/b.txt", "beta");
    repo.write("dir/deeper/c.txt", "gamma");
    Events staged;
    ASSERT_EQ(repo.stage(staged, {repo.root().string()}), 0u) << first_error(staged);
  }
  Repository repo;
};

TEST_F(DumpCall, TheStagedTreeWithItsIdentityAndHeader) {
  DumpEvents events;
  ASSERT_EQ(dump(repo, events, "", "", 0), 0u) << (events.errors.empty() ? "" : events.errors[0]);
  const std::vector<std::uint32_t> frame = {DRAV_EVENT_REPOSITORY_DUMP_STATE, DRAV_EVENT_REPOSITORY_DUMP_HEADER};
  ASSERT_GE(events.kinds.size(), 5u);
  EXPECT_EQ(std::vector<std::uint32_t>(events.kinds.begin(), events.kinds.begin() + 2), frame);
  const std::vector<std::uint32_t> tail = {DRAV_EVENT_REPOSITORY_DUMP_END, DRAV_EVENT_COMPLETION, DRAV_EVENT_END};
  EXPECT_EQ(std::vector<std::uint32_t>(events.kinds.end() - 3, events.kinds.end()), tail);
  EXPECT_EQ(events.sorted_paths(),
            (std::vector<std::string>{"a.txt", "dir/", "dir/b.txt", "dir/deeper/", "dir/deeper/c.txt"}));
  // The staged state is a stored state of its own, named in both frame events.
  EXPECT_NE(events.dumped_revision, std::vector<std::uint8_t>(32, 0));
  EXPECT_EQ(events.header_revision, events.dumped_revision);
  EXPECT_EQ(events.repository_id.size(), 16u);
  EXPECT_GE(events.block_count, 1u);
  for (std::size_t i = 0; i < events.paths.size(); ++i) {
    const bool directory = events.paths[i].back() == '/';
    EXPECT_EQ(events.infos[i].rfind(directory ? "child " : "addr ", 0), 0u) << events.paths[i] << ": " << events.infos[i];
  }
}

TEST_F(DumpCall, DepthAndStartingPath) {
  struct Case {
    const char *name;
    std::string path;
    std::uint64_t max_depth;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"first level only", "", 1, {"a.txt", "dir/"}},
      {"two levels", "", 2, {"a.txt", "dir/", "dir/b.txt", "dir/deeper/"}},
      {"a folder's subtree", repo.at("dir"), 0, {"dir/", "dir/b.txt", "dir/deeper/", "dir/deeper/c.txt"}},
      {"a deeper folder", repo.at("dir/deeper"), 0, {"deeper/", "deeper/c.txt"}},
      {"a folder to one level", repo.at("dir"), 1, {"dir/"}},
      {"one file", repo.at("a.txt"), 0, {"a.txt"}},
  };
  for (const Case &c : cases) {
    DumpEvents events;
    ASSERT_EQ(dump(repo, events, "", c.path, c.max_depth), 0u)
        << c.name << ": " << (events.errors.empty() ? "" : events.errors[0]);
    EXPECT_EQ(events.sorted_paths(), c.paths) << c.name;
  }
}

TEST_F(DumpCall, FailuresAfterAndBeforeTheStateWasLoaded) {
  // A path the state does not hold: the frame events, the end of the dump, then the error.
  DumpEvents missing;
  EXPECT_EQ(dump(repo, missing, "", repo.at("no/such/path"), 0), 1u);
  const std::vector<std::uint32_t> after_load = {DRAV_EVENT_REPOSITORY_DUMP_STATE, DRAV_EVENT_REPOSITORY_DUMP_HEADER,
                                                 DRAV_EVENT_REPOSITORY_DUMP_END, DRAV_EVENT_ERROR,
                                                 DRAV_EVENT_COMPLETION, DRAV_EVENT_END};
  EXPECT_EQ(missing.kinds, after_load);
  EXPECT_TRUE(missing.paths.empty());

  // A revision that does not resolve, or a path outside the working tree: no dump event.
  for (const auto &[revision, path] : {std::pair<std::string, std::string>{"not-a-revision", ""},
                                       std::pair<std::string, std::string>{"", "/elsewhere/x.txt"}}) {
    DumpEvents refused;
    EXPECT_EQ(dump(repo, refused, revision, path, 0), 1u) << revision << path;
    EXPECT_EQ(refused.kinds, (std::vector<std::uint32_t>{DRAV_EVENT_ERROR, DRAV_EVENT_COMPLETION, DRAV_EVENT_END}))
        << revision << path;
  }
}

}  // namespace
