// The repository calls through the public header: creating, reopening and describing a
// repository, its instances, maintenance and address queries; what each call reports on bad
// input; exclusive access between processes; and repositories cut short by SIGKILL.
#include "repository_test_support.h"

#include "drav_test/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace repository_test;

// Every call ends the same way: at most one error event, then exactly one completion event
// carrying the status word, then the end of events, last.
void expect_call_end(Recorder &recorder, std::uint32_t status) {
  const auto kinds = recorder.kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds.back(), DRAV_EVENT_END);
  EXPECT_EQ(kinds[kinds.size() - 2], DRAV_EVENT_COMPLETION);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), DRAV_EVENT_END), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), DRAV_EVENT_COMPLETION), 1);
  EXPECT_EQ(recorder.of_kind(DRAV_EVENT_COMPLETION).front().status, status);
  EXPECT_EQ(recorder.of_kind(DRAV_EVENT_ERROR).size(), status == 0 ? 0u : 1u);
}

template <class Args, class Call>
std::uint32_t run(Call call, const Globals &globals, Recorder &recorder, const Args &args = Args{}) {
  const std::uint32_t status = call(&globals.record, &args, recorder.user_data(), &Recorder::callback);
  expect_call_end(recorder, status);
  return status;
}

std::uint32_t instance_list(const Globals &globals, Recorder &recorder) {
  return run<DravRepositoryInstanceListArgs>(drav_repository_instance_list, globals, recorder);
}

std::string error_text(Recorder &recorder) {
  auto errors = recorder.of_kind(DRAV_EVENT_ERROR);
  return errors.empty() ? std::string() : errors.front().text;
}
std::int32_t error_code(Recorder &recorder) {
  auto errors = recorder.of_kind(DRAV_EVENT_ERROR);
  return errors.empty() ? 0 : errors.front().code;
}

std::string read_text(const fs::path &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RepositoryCalls, CreateReopenAndDescribe) {
  const drav_test::TempDir dir("drav-repo");
  const Globals globals(dir.path().string());
  Recorder created;
  ASSERT_EQ(create(globals, "game", created, "0123456789abcdef0123456789abcdef"), 0u) << error_text(created);
  expect_call_end(created, 0);
  EXPECT_EQ(created.kinds(), (std::vector<std::uint32_t>{DRAV_EVENT_REPOSITORY_CREATED, DRAV_EVENT_COMPLETION,
                                                          DRAV_EVENT_END}));
  const Seen event = created.of_kind(DRAV_EVENT_REPOSITORY_CREATED).front();
  EXPECT_EQ(event.name, "game");
  EXPECT_EQ(event.text, dir.path().string());
  // The id given is the id on disk and in the event.
  const auto id = file_bytes(dir.path() / ".drav" / "id");
  EXPECT_EQ(id, (std::vector<std::uint8_t>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67,
                                           0x89, 0xab, 0xcd, 0xef}));
  EXPECT_EQ(event.id, id);
  EXPECT_EQ(file_bytes(dir.path() / ".drav" / "instance").size(), 16u);

  // The configuration a new repository gets; the remote URL is the first line, where the
  // player looks for it.
  const std::string config = read_text(dir.path() / ".drav" / "config.toml");
  EXPECT_EQ(config.rfind("remote_url = \"\"\n", 0), 0u) << config;
  for (const char *line : {"[store]\nmax_capacity = 10485760\neviction_delay = 10\nmax_size = 10737418240\n"
                           "compaction_delay = 30\n",
                           "[file]\ndirect_write = false\ndirect_io = false\nflush_write = false\n"}) {
    EXPECT_NE(config.find(line), std::string::npos) << config;
  }
  EXPECT_EQ(config.find("identity"), std::string::npos);
  EXPECT_EQ(config.find("verify_write"), std::string::npos);

  // Reopened by the next calls: the working copy is the one registered instance.
  Recorder listed;
  ASSERT_EQ(instance_list(globals, listed), 0u) << error_text(listed);
  const auto instances = listed.of_kind(DRAV_EVENT_REPOSITORY_INSTANCE);
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].text, dir.path().string());
  EXPECT_EQ(instances[0].id, file_bytes(dir.path() / ".drav" / "instance"));
  EXPECT_EQ(instances[0].flag, 0);

  // A repository without a remote cannot be described by its server.
  Recorder info;
  EXPECT_EQ(run<DravRepositoryInfoArgs>(drav_repository_info, globals, info), 1u);
  EXPECT_EQ(error_text(info), "Invalid URL");

  // Maintenance, the address query and the process-wide calls on it.
  Recorder gc, flushed, released;
  EXPECT_EQ(run<DravRepositoryGcArgs>(drav_repository_gc, globals, gc), 0u) << error_text(gc);
  EXPECT_EQ(run<DravRepositoryFlushArgs>(drav_repository_flush, globals, flushed), 0u);
  EXPECT_EQ(run<DravRepositoryReleaseArgs>(drav_repository_release, globals, released), 0u);
  EXPECT_EQ(flushed.kinds(), (std::vector<std::uint32_t>{DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));

  const std::string address(64, 'a');
  DravRepositoryStoreImmutableQueryArgs query{};
  query.address = text(address);
  Recorder queried;
  EXPECT_EQ(run(drav_repository_store_immutable_query, globals, queried, query), 0u) << error_text(queried);
  const auto found = queried.of_kind(DRAV_EVENT_IMMUTABLE_QUERY);
  ASSERT_EQ(found.size(), 1u);  // the local store only: the call is offline and has no remote
  EXPECT_EQ(found[0].flag, 0);
  EXPECT_EQ(found[0].match, 3u);

  const std::string bad = "zz";
  query.address = text(bad);
  Recorder refused;
  EXPECT_EQ(run(drav_repository_store_immutable_query, globals, refused, query), 1u);
  EXPECT_EQ(error_text(refused).rfind("Invalid address", 0), 0u) << error_text(refused);
  EXPECT_TRUE(refused.of_kind(DRAV_EVENT_IMMUTABLE_QUERY).empty());
}

TEST(RepositoryCalls, CreateRefusals) {
  const drav_test::TempDir dir("drav-repo");
  const std::string root = dir.path().string();
  {
    Recorder first;
    ASSERT_EQ(create(Globals(root + "/taken"), "taken", first), 0u) << error_text(first);
  }
  std::ofstream(root + "/file") << "not a folder";
  struct Case {
    std::string what, path, url;
    std::int32_t code;
    std::string text;  // the error's text starts with it
  };
  const std::vector<Case> cases = {
      {"a repository already there", root + "/taken", "again", 102, "Repository already exist in path " + root + "/taken"},
      {"a name with a space", root + "/a", "has space", -1, "Invalid repository URL"},
      {"a name with a non-ASCII letter", root + "/b", "na\xc3\xafve", -1, "Invalid repository URL"},
      {"a name that is not UTF-8", root + "/c", "bad\xff\xfe", -1, "Invalid repository URL"},
      {"a name of 1001 bytes", root + "/d", std::string(1001, 'n'), -1, "Invalid repository URL"},
      {"a path that is a file", root + "/file", "game", -1, "creating local repository on disk"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Recorder recorder;
    const Globals globals(c.path);
    EXPECT_EQ(run<DravRepositoryCreateArgs>(
                  [&](const drav_globals_t *g, const DravRepositoryCreateArgs *, std::uint64_t u, DravCallback cb) {
                    DravRepositoryCreateArgs args{};
                    args.repository_url = text(c.url);
                    return drav_repository_create(g, &args, u, cb);
                  },
                  globals, recorder),
              1u);
    EXPECT_EQ(error_code(recorder), c.code);
    EXPECT_EQ(error_text(recorder).rfind(c.text, 0), 0u) << error_text(recorder);
    EXPECT_TRUE(recorder.of_kind(DRAV_EVENT_REPOSITORY_CREATED).empty());
  }
  // The refused second create left the first repository as it was; with the force flag it is
  // made anew.
  Recorder listed;
  EXPECT_EQ(instance_list(Globals(root + "/taken"), listed), 0u);
  Globals forced(root + "/taken");
  forced.record.force = 1;
  Recorder again;
  EXPECT_EQ(create(forced, "again", again), 0u) << error_text(again);

}

// A folder the process may not write to (root may write anywhere: then there is nothing to see).
TEST(RepositoryCalls, CreateInAFolderWithoutWritePermission) {
  const drav_test::TempDir dir("drav-repo");
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  if (::access(locked.c_str(), W_OK) == 0) {
    GTEST_SKIP() << "this process writes to folders without write permission (root): that case is not checked";
  }
  Recorder denied;
  EXPECT_EQ(create(Globals(locked.string()), "game", denied), 1u);
  expect_call_end(denied, 1);
  EXPECT_EQ(error_text(denied).rfind("creating local repository on disk", 0), 0u) << error_text(denied);
}

TEST(RepositoryCalls, WhatIsNotARepository) {
  const drav_test::TempDir dir("drav-repo");
  const std::string root = dir.path().string();
  auto make = [&](const std::string &name) {
    Recorder recorder;
    EXPECT_EQ(create(Globals(root + "/" + name), name, recorder), 0u) << error_text(recorder);
    return dir.path() / name / ".drav";
  };
  std::ofstream(root + "/file") << "x";
  fs::create_directories(root + "/plain");
  std::ofstream(make("damaged") / "config.toml") << "remote_url = [1, 2\n";
  {
    // Cut off in the middle of a string.
    const fs::path config = make("truncated") / "config.toml";
    const std::string whole = read_text(config);
    std::ofstream(config, std::ios::trunc) << whole.substr(0, 13);
  }
  std::ofstream(make("wrong-type") / "config.toml") << "[store]\nmax_capacity = -1\n";
  // A file that is there but holds no text, or cannot be read, is not a missing one: running
  // on the defaults would drop its remote and settings without a word.
  std::ofstream(make("garbage") / "config.toml", std::ios::binary) << std::string("\x9f\x00\xc3\x28\xff\xfe\x81", 7);
  {
    const fs::path config = make("unreadable") / "config.toml";
    fs::remove(config);
    fs::create_directories(config);
  }
  fs::remove(make("no-id") / "id");
  std::ofstream(make("short-id") / "id") << "0123456789";
  {
    const fs::path gone = make("removed");
    Globals kept(root + "/removed");
    kept.record.keep_alive = 1;
    kept.record.keep_alive_seconds = 5;  // its stores stay open in this process
    Recorder recorder;
    EXPECT_EQ(instance_list(kept, recorder), 0u);
    fs::remove_all(gone.parent_path());
  }
  struct Case {
    std::string path;
    std::int32_t code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {root + "/missing", 101, "Repository not found: " + root + "/missing"},
      {root + "/plain", 101, "Repository not found: " + root + "/plain"},
      {root + "/file", 101, "Repository not found: " + root + "/file"},
      {root + "/removed", 101, "Repository not found: " + root + "/removed"},
      {root + "/damaged", -1, "Failed to load config file: "},
      {root + "/truncated", -1, "Failed to load config file: "},
      {root + "/wrong-type", -1, "Failed to load config file: "},
      {root + "/garbage", -1, "Failed to load config file: "},
      {root + "/unreadable", -1, "Failed to load config file: "},
      {root + "/no-id", -1, "Repository not found: "},
      {root + "/short-id", -1, "Repository not found: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    for (int call = 0; call < 2; ++call) {
      Recorder recorder;
      const std::uint32_t status =
          call == 0 ? instance_list(Globals(c.path), recorder)
                    : run<DravRepositoryGcArgs>(drav_repository_gc, Globals(c.path), recorder);
      EXPECT_EQ(status, 1u);
      EXPECT_EQ(error_code(recorder), c.code);
      EXPECT_EQ(error_text(recorder).rfind(c.text, 0), 0u) << error_text(recorder);
    }
  }
}

TEST(RepositoryCalls, InstancesOfTwoWorkingCopies) {
  const drav_test::TempDir dir("drav-repo");
  const fs::path first = dir.path() / "first", second = dir.path() / "second";
  Recorder created;
  ASSERT_EQ(create(Globals(first.string()), "game", created), 0u) << error_text(created);
  // A second working copy of the same repository: its stores are a copy, its instance new.
  fs::create_directories(second);
  fs::copy(first / ".drav", second / ".drav", fs::copy_options::recursive);
  fs::remove(second / ".drav" / "instance");
  fs::remove(second / ".drav" / "lock");
  Recorder updated;
  ASSERT_EQ(run<DravRepositoryUpdatePathArgs>(drav_repository_update_path, Globals(second.string()), updated), 0u)
      << error_text(updated);
  Recorder both;
  ASSERT_EQ(instance_list(Globals(second.string()), both), 0u);
  std::vector<std::string> paths;
  for (const auto &e : both.of_kind(DRAV_EVENT_REPOSITORY_INSTANCE)) paths.push_back(e.text);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{first.string(), second.string()}));

  // Nothing is stale while both exist; once the first is gone it is reported and removed.
  Recorder nothing;
  EXPECT_EQ(run<DravRepositoryInstancePruneArgs>(drav_repository_instance_prune, Globals(second.string()), nothing), 0u);
  EXPECT_TRUE(nothing.of_kind(DRAV_EVENT_REPOSITORY_INSTANCE).empty());
  fs::remove_all(first);
  Recorder stale;
  ASSERT_EQ(instance_list(Globals(second.string()), stale), 0u);
  for (const auto &e : stale.of_kind(DRAV_EVENT_REPOSITORY_INSTANCE)) EXPECT_EQ(e.flag, e.text == first.string());
  Recorder pruned;
  EXPECT_EQ(run<DravRepositoryInstancePruneArgs>(drav_repository_instance_prune, Globals(second.string()), pruned), 0u);
  const auto removed = pruned.of_kind(DRAV_EVENT_REPOSITORY_INSTANCE);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].text, first.string());
  EXPECT_EQ(removed[0].flag, 1);
  Recorder after;
  ASSERT_EQ(instance_list(Globals(second.string()), after), 0u);
  ASSERT_EQ(after.of_kind(DRAV_EVENT_REPOSITORY_INSTANCE).size(), 1u);
  EXPECT_EQ(after.of_kind(DRAV_EVENT_REPOSITORY_INSTANCE)[0].text, second.string());
}

// Another process holding the repository's exclusive access holds up every opening until it
// lets go; calls of one process share the access, so readers run side by side.
TEST(RepositoryCalls, ExclusiveAccessBetweenProcesses) {
  const drav_test::TempDir dir("drav-repo");
  const Globals globals(dir.path().string());
  Recorder created;
  ASSERT_EQ(create(globals, "game", created), 0u) << error_text(created);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string lock_path = (dir.path() / ".drav" / "lock").string();
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Only async-signal-safe calls in the child of a threaded process.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    const struct timespec hold = {0, 800 * 1000 * 1000};
    ::nanosleep(&hold, nullptr);
    ::_exit(0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto start = std::chrono::steady_clock::now();
  Recorder writer;
  EXPECT_EQ(run<DravRepositoryGcArgs>(drav_repository_gc, globals, writer), 0u) << error_text(writer);
  const auto waited = std::chrono::steady_clock::now() - start;
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(waited, std::chrono::milliseconds(500)) << "the call did not wait for the other process";
  ::close(ready[0]);
  ::close(ready[1]);

  // Readers and a writer of one process at once: all end, each exactly once.
  std::vector<Recorder> recorders(9);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < recorders.size(); ++i) {
    threads.emplace_back([&, i] {
      if (i == 0) {
        run<DravRepositoryGcArgs>(drav_repository_gc, globals, recorders[i]);
      } else {
        instance_list(globals, recorders[i]);
      }
    });
  }
  for (auto &t : threads) t.join();
  for (auto &r : recorders) EXPECT_TRUE(r.of_kind(DRAV_EVENT_ERROR).empty()) << error_text(r);
}

// Runs the kill child's create at `path` with the I/O fault shim failing the `at`-th operation
// of kind `op` (0: none), and gives the number of such operations the create made.
long create_with_fault(const fs::path &path, const char *op, long at) {
  const fs::path count = path.parent_path() / (path.filename().string() + ".count");
  std::vector<std::string> settings = {std::string("LD_PRELOAD=") + IO_FAULT_SHIM_PATH,
                                       "DRAV_IO_FAULT_UNDER=" + path.string(), std::string("DRAV_IO_FAULT_OP=") + op,
                                       "DRAV_IO_FAULT_AT=" + std::to_string(at), "DRAV_IO_FAULT_COUNT=" + count.string()};
  // The shim comes before the sanitizers' runtime in a sanitizer build, which they accept when
  // told not to check the order.
  const char *asan = std::getenv("ASAN_OPTIONS");
  settings.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
  std::vector<char *> env;
  for (char **e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
  }
  for (auto &s : settings) env.push_back(s.data());
  env.push_back(nullptr);
  char *argv[] = {const_cast<char *>(KILL_CHILD_PATH), const_cast<char *>(path.c_str()), const_cast<char *>("create"),
                  nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, KILL_CHILD_PATH, nullptr, nullptr, argv, env.data()) != 0) return -1;
  int status = 0;
  ::waitpid(child, &status, 0);
  return std::atol(read_text(count).c_str());
}

// A create whose write of the new repository fails at any sync or rename leaves a repository
// that opens, or one that reports itself as none and that the next create replaces; when the
// tree of the new directory cannot be made durable, nothing at all.
TEST(RepositoryCalls, CreateWithAFailingSyncOrRename) {
  const drav_test::TempDir dir("drav-repo");
  for (const char *op : {"sync", "rename"}) {
    SCOPED_TRACE(op);
    const long points = create_with_fault(dir.path() / (std::string(op) + "-count"), op, 0);
    ASSERT_GT(points, 0);
    // The syncs of the new tree's files all end the same way; the first, one in the middle and
    // each of the last 12, which the stores' first flush and the id file make once the tree has
    // its name, are tried.
    std::set<long> chosen = {1, std::max(1L, points / 2)};
    for (long at = std::max(1L, points - 11); at <= points; ++at) chosen.insert(at);
    for (long at : chosen) {
      const fs::path path = dir.path() / (std::string(op) + std::to_string(at));
      fs::create_directories(path);
      create_with_fault(path, op, at);
      SCOPED_TRACE(path.string());
      Recorder opened;
      if (instance_list(Globals(path.string()), opened) == 0) continue;
      ASSERT_EQ(error_text(opened).rfind("Repository not found", 0), 0u) << error_text(opened);
      if (at == 1) {
        // The first of either is the new tree's: it failed before anything was named.
        EXPECT_FALSE(fs::exists(path / ".drav"));
        EXPECT_FALSE(fs::exists(path / ".drav.creating"));
      }
      // Whatever the failed create left, the next one in the folder succeeds without being
      // forced, and what it makes opens.
      Recorder again;
      EXPECT_EQ(create(Globals(path.string()), "game", again), 0u) << error_text(again);
      Recorder reopened;
      EXPECT_EQ(instance_list(Globals(path.string()), reopened), 0u) << error_text(reopened);
    }
  }
}

// A repository directory that a create named but never finished is replaced by the next create
// only while no process holds its stores: one still being created is left alone.
TEST(RepositoryCalls, ACutShortCreateIsReplacedOnlyOnceNothingHoldsIt) {
  const drav_test::TempDir dir("drav-repo");
  const fs::path path = dir.path() / "work";
  fs::create_directories(path / ".drav" / "immutable");
  std::ofstream(path / ".drav" / "creating").flush();
  std::ofstream(path / ".drav" / "immutable" / "lock").flush();
  const int held = ::open((path / ".drav" / "immutable" / "lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Recorder refused;
  EXPECT_NE(create(Globals(path.string()), "game", refused), 0u);
  EXPECT_NE(error_text(refused).find("already exist"), std::string::npos) << error_text(refused);
  EXPECT_TRUE(fs::exists(path / ".drav" / "creating"));
  ::close(held);
  Recorder made;
  EXPECT_EQ(create(Globals(path.string()), "game", made), 0u) << error_text(made);
  EXPECT_FALSE(fs::exists(path / ".drav" / "creating"));
  Recorder opened;
  EXPECT_EQ(instance_list(Globals(path.string()), opened), 0u) << error_text(opened);
  // A directory with an id is a repository, marker or not: it is never replaced.
  std::ofstream(path / ".drav" / "creating").flush();
  Recorder again;
  EXPECT_NE(create(Globals(path.string()), "game", again), 0u);
  Recorder still;
  EXPECT_EQ(instance_list(Globals(path.string()), still), 0u) << error_text(still);
}

// A create or a flush killed at any moment leaves a repository that opens, or a folder that is
// reported as none; never one that makes the next call crash. DRAV_REPOSITORY_KILL_RUNS raises
// the number of runs by hand.
TEST(RepositoryCalls, KilledWhileCreatingOrFlushing) {
  const char *env = std::getenv("DRAV_REPOSITORY_KILL_RUNS");
  const int runs = env ? std::atoi(env) : 6;
  std::mt19937 random(std::random_device{}());
  const drav_test::TempDir dir("drav-repo");
  for (int i = 0; i < runs; ++i) {
    for (const char *mode : {"create", "flush"}) {
      const fs::path path = dir.path() / (std::string(mode) + std::to_string(i));
      fs::create_directories(path);
      if (std::string(mode) == "flush") {
        Recorder created;
        ASSERT_EQ(create(Globals(path.string()), "game", created), 0u) << error_text(created);
      }
      char *argv[] = {const_cast<char *>(KILL_CHILD_PATH), const_cast<char *>(path.c_str()), const_cast<char *>(mode),
                      nullptr};
      pid_t child = 0;
      ASSERT_EQ(::posix_spawn(&child, KILL_CHILD_PATH, nullptr, nullptr, argv, environ), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 400)(random)));
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      SCOPED_TRACE(path.string());
      Recorder opened;
      const std::uint32_t result = instance_list(Globals(path.string()), opened);
      if (std::string(mode) == "flush") {
        EXPECT_EQ(result, 0u) << error_text(opened);
      } else if (result != 0) {
        EXPECT_EQ(error_text(opened).rfind("Repository not found", 0), 0u) << error_text(opened);
      }
    }
  }
}

}  // namespace
