// The repository-call wrappers: path preparation, the write token, the order of open,
// operation, cleanup and completion, observed through a fake repository binding.
#include "event_recorder.h"
#include "log/configure.h"
#include "probe_call.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace rt = drav_base::runtime;
using drav::call::StoreMode;
using drav::call_delegation::CallInput;
using drav::call_delegation::run_synchronously;
using drav_revision::repository::RepositoryWriteToken;

struct FakeRepository {
  // Engaged only in write mode. Because it sits inside the repository, the token is given up when
  // the repository is destroyed, not when the operation returns.
  std::optional<RepositoryWriteToken> token;
  StoreMode mode = StoreMode::none;
};

// What the fake binding saw; reset by each test.
struct BindingLog {
  // Atomic because the serialisation test drives three calls from three threads at once.
  std::atomic<int> opens{0};
  std::atomic<int> sessions_released{0};
  std::atomic<int> flushes{0};
  std::atomic<bool> last_flush_flag{false};
  std::atomic<std::uint64_t> keep_alive_seconds{0};
  std::atomic<bool> fail_open{false};
  std::atomic<StoreMode> last_mode{StoreMode::none};
  std::atomic<bool> last_had_token{false};
  std::string last_client;
  std::shared_ptr<FakeRepository> kept;  // a reference held past the call
};
BindingLog binding_log;

struct FakeBinding {
  using Repository = FakeRepository;
  using OpenError = probe::ProbeError;

  // Counts and records its arguments before looking at `fail_open`, so a failed open is visible in
  // `opens` and `last_mode` as well.
  static rt::Task<drav_base::Result<std::shared_ptr<FakeRepository>, OpenError>> open(
      const fs::path &, std::optional<RepositoryWriteToken> token, StoreMode mode) {
    binding_log.opens++;
    binding_log.last_mode = mode;
    // Has to be read before the token is moved into the repository below; after the move `token`
    // no longer tells what the wrapper passed.
    binding_log.last_had_token = token.has_value();
    if (binding_log.fail_open) {
      co_return drav_base::Result<std::shared_ptr<FakeRepository>, OpenError>(
          drav_base::Err{OpenError{-1, "opening failed as asked"}});
    }
    auto repository = std::make_shared<FakeRepository>();
    repository->token = std::move(token);
    repository->mode = mode;
    co_return repository;
  }
  static void release_session(FakeRepository &, std::string_view client) {
    binding_log.sessions_released++;
    binding_log.last_client = std::string(client);
  }
  static rt::Task<drav_base::Result<void, OpenError>> retry_failed_flush(FakeRepository &) {
    co_return drav_base::Result<void, OpenError>();
  }
  static rt::Task<drav_base::Result<void, OpenError>> write_out(FakeRepository &) {
    co_return drav_base::Result<void, OpenError>();
  }
  static void try_spawn_post_command_flush(FakeRepository &, bool flag) {
    binding_log.flushes++;
    binding_log.last_flush_flag = flag;
  }
  static void spawn_keep_alive(FakeRepository &, std::uint64_t seconds) { binding_log.keep_alive_seconds = seconds; }
};

// Operations of the repository probes: `label` "hold" keeps the first writer inside until
// released; "keep" leaves a reference behind.
std::atomic<bool> hold_released{false};
// Number of operations currently parked in the "hold" loop. The serialisation test polls it to
// learn that the first writer is really inside before it starts the others.
std::atomic<int> inside_holding{0};
// Counts operations that were entered, not calls that were started: a writer still waiting for its
// turn has not been added yet.
std::atomic<int> write_entries{0};
std::atomic<int> read_entries{0};

// Takes the repository by value so that the coroutine frame owns a reference across its
// suspensions. The label picks the extra behaviour; the events and the outcome come from
// `probe_operation`, which all labels reach in the end.
rt::Task<probe::Outcome> repository_operation(std::shared_ptr<FakeRepository> repository, const ProbeArgs &args) {
  const std::string label(drav_revision::interface::string_view(args.label));
  if (repository->mode == StoreMode::write) write_entries++;
  if (repository->mode == StoreMode::read) read_entries++;
  if (label == "hold") {
    inside_holding++;
    while (!hold_released) co_await rt::sleep_for(std::chrono::milliseconds(2));
    inside_holding--;
  }
  // The copy in the global log outlives the call, which is what provokes the warning about a
  // remaining strong reference.
  if (label == "keep") binding_log.kept = repository;
  co_return co_await probe::probe_operation(args, probe::observation());
}

// One probe type per store mode, since the wrapper is chosen at compile time. All three share the
// same command name, so the parameterised tests can expect the same log text whatever the mode.
template <StoreMode Mode>
struct RepositoryProbe {
  using Args = ProbeArgs;
  static constexpr std::string_view command_name = "drav::probe::repository";
  static constexpr bool reads_args = true;
  static constexpr bool logs_command = true;
  // Not a coroutine itself: it hands back the task made by the wrapper, after moving the input
  // into it.
  static rt::Task<std::uint32_t> local(CallInput<Args> input) {
    if constexpr (Mode == StoreMode::write)
      return drav::call::repository_call_write<RepositoryProbe, FakeBinding>(std::move(input), repository_operation);
    else if constexpr (Mode == StoreMode::read)
      return drav::call::repository_call_read<RepositoryProbe, FakeBinding>(std::move(input), repository_operation);
    else
      return drav::call::repository_call_no_store<RepositoryProbe, FakeBinding>(std::move(input), repository_operation);
  }
};
using WriteProbe = RepositoryProbe<StoreMode::write>;
using ReadProbe = RepositoryProbe<StoreMode::read>;
using NoStoreProbe = RepositoryProbe<StoreMode::none>;

// Gives each test its own directory tree with one repository and one plain directory, and owns the
// strings that the C structs built by its helpers point into.
class RepositoryCall : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DRAV_USE_SERVICE");
    // The process id and test name keep parallel runs apart. In a parameterised test the name
    // contains a slash, so the root is then nested one level deeper; `create_directories` makes
    // the levels in between.
    root_ = fs::temp_directory_path() / ("drav-frame-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // The `.drav` directory is what makes "repo" count as a repository. "plain" gets none and
    // serves as the not-found case.
    fs::create_directories(root_ / "repo" / ".drav");
    fs::create_directories(root_ / "plain");
    root_text_ = (root_ / "repo").string();
    binding_log.fail_open = false;
    binding_log.kept.reset();
    binding_log.opens = 0;
    binding_log.keep_alive_seconds = 0;
    hold_released = false;
    // The probe writes through this pointer into a fixture member, so TearDown must clear it
    // before the fixture is destroyed.
    probe::observation() = &seen_;
  }
  void TearDown() override {
    probe::observation() = nullptr;
    binding_log.kept.reset();
    fs::remove_all(root_);
  }
  // DravString is filled with a pointer and a length, so the path is first copied into a member
  // that outlives this function. A second call overwrites that member, so only the globals from
  // the latest call may be used.
  drav_globals_t globals_for(const std::string &path) {
    path_text_ = path;
    drav_globals_t globals{};
    globals.repository_path = DravString{path_text_.data(), path_text_.size()};
    return globals;
  }
  // Same lifetime rule as `globals_for`, with the label kept in `label_text_`. One event is
  // requested, which is why the expected sequences below hold a single probe event.
  ProbeArgs args_for(const std::string &label, bool fail = false) {
    label_text_ = label;
    ProbeArgs args{};
    args.label = DravString{label_text_.data(), label_text_.size()};
    args.events = 1;
    args.fail = fail ? 1 : 0;
    return args;
  }

  fs::path root_;
  std::string root_text_, path_text_, label_text_;
  probe::Observation seen_;
};

// The check for a repository comes before the open and before the command is logged: `opens` stays
// 0 and no "Executing command" line appears, yet the caller still gets an error, a completion and
// an end.
TEST_F(RepositoryCall, MissingRepositoryIsReportedWithTheAbsolutePathWithoutOpening) {
  drav::log::configure(DravLogConfigureArgs{});
  EventRecorder recorder;
  drav_globals_t globals = globals_for((root_ / "plain").string());
  ProbeArgs args = args_for("x");
  EXPECT_EQ(run_synchronously<ReadProbe>(&globals, &args, recorder.user_data(), &EventRecorder::callback), 1u);
  EXPECT_EQ(binding_log.opens, 0);
  auto events = recorder.events();
  ASSERT_EQ(recorder.kinds_without_logs(),
            (std::vector<std::uint32_t>{DRAV_EVENT_ERROR, DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
  for (auto &e : events) {
    if (e.kind == DRAV_EVENT_ERROR) {
      EXPECT_EQ(e.text, "Repository not found: " + (root_ / "plain").string());
    }
    if (e.kind == DRAV_EVENT_LOG) {
      EXPECT_EQ(e.text.find("Executing command"), std::string::npos);
    }
  }
}

// Starting from the test root, "plain/../repo/." becomes root/plain/../repo/. and then root/repo,
// once "plain/.." cancels out and the trailing dot is dropped.
TEST_F(RepositoryCall, RelativePathIsCleanedAndMadeAbsolute) {
  const fs::path previous = fs::current_path();
  fs::current_path(root_);
  drav_globals_t globals = globals_for("plain/../repo/.");
  ProbeArgs args = args_for("x");
  const auto status = run_synchronously<ReadProbe>(&globals, &args, 0, nullptr);
  // The working directory belongs to the whole process, so it is restored before the checks, but
  // only after the call has resolved its relative path.
  fs::current_path(previous);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(seen_.repository_path, (root_ / "repo").string());
}

struct ModeCase {
  const char *name;
  StoreMode mode;
  // Whether `open` is expected to receive a write token in this mode.
  bool token;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// raw bytes.
void PrintTo(const ModeCase &c, std::ostream *out) { *out << c.name; }

class WrapperKinds : public RepositoryCall, public ::testing::WithParamInterface<ModeCase> {
 protected:
  // Turns the run-time parameter into one of three template instantiations; the default branch
  // serves `StoreMode::none`.
  std::uint32_t run(drav_globals_t &globals, ProbeArgs &args, EventRecorder &recorder) {
    switch (GetParam().mode) {
      case StoreMode::write:
        return run_synchronously<WriteProbe>(&globals, &args, recorder.user_data(), &EventRecorder::callback);
      case StoreMode::read:
        return run_synchronously<ReadProbe>(&globals, &args, recorder.user_data(), &EventRecorder::callback);
      default:
        return run_synchronously<NoStoreProbe>(&globals, &args, recorder.user_data(), &EventRecorder::callback);
    }
  }
};

TEST_P(WrapperKinds, OpenWithTheirStoreModeAndTokenThenCleanUpAndComplete) {
  EventRecorder recorder;
  drav_globals_t globals = globals_for(root_text_);
  // Must stay alive until `run` returns, as the globals only point at its characters.
  std::string client = "client-9";
  globals.client_id = DravString{client.data(), client.size()};
  globals.post_command_flush = 1;
  ProbeArgs args = args_for("ok");
  EXPECT_EQ(run(globals, args, recorder), 0u);
  EXPECT_EQ(binding_log.last_mode.load(), GetParam().mode);
  EXPECT_EQ(binding_log.last_had_token.load(), GetParam().token);
  EXPECT_EQ(binding_log.last_client, "client-9");
  EXPECT_TRUE(binding_log.last_flush_flag.load());
  EXPECT_EQ(recorder.kinds_without_logs(),
            (std::vector<std::uint32_t>{probe::probe_event_kind, DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
}

TEST_P(WrapperKinds, FailingOperationStillCleansUpBeforeCompleting) {
  EventRecorder recorder;
  drav_globals_t globals = globals_for(root_text_);
  globals.keep_alive = 1;  // keep_alive_seconds 0 means 10
  ProbeArgs args = args_for("bad", true);
  // SetUp does not zero these two counters, so the test measures the increase over their starting
  // values.
  const int released = binding_log.sessions_released;
  const int flushes = binding_log.flushes;
  EXPECT_EQ(run(globals, args, recorder), 1u);
  EXPECT_EQ(binding_log.sessions_released, released + 1);
  EXPECT_EQ(binding_log.flushes, flushes + 1);
  EXPECT_EQ(binding_log.keep_alive_seconds.load(), 10u);
  EXPECT_EQ(recorder.kinds_without_logs(), (std::vector<std::uint32_t>{probe::probe_event_kind, DRAV_EVENT_ERROR,
                                                                       DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
}

TEST_P(WrapperKinds, ExceptionFromTheOperationStillCompletesTheCall) {
  EventRecorder recorder;
  drav_globals_t globals = globals_for(root_text_);
  ProbeArgs args = args_for("throws");
  // The value 2 selects the throw, where 1 gives an ordinary failure. The caller sees the same in
  // both cases: status 1 and an error event before the completion.
  args.fail = 2;
  EXPECT_EQ(run(globals, args, recorder), 1u);
  EXPECT_EQ(recorder.kinds_without_logs(), (std::vector<std::uint32_t>{probe::probe_event_kind, DRAV_EVENT_ERROR,
                                                                       DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
}

TEST_P(WrapperKinds, FailedOpenReportsTheErrorAndStillLogsTheEnd) {
  drav::log::configure(DravLogConfigureArgs{});
  binding_log.fail_open = true;
  EventRecorder recorder;
  drav_globals_t globals = globals_for(root_text_);
  ProbeArgs args = args_for("never");
  EXPECT_EQ(run(globals, args, recorder), 1u);
  // The observed label is still empty because the failed open ends the call before
  // `repository_operation` is reached.
  EXPECT_EQ(seen_.label, "") << "the operation must not run";
  auto events = recorder.events();
  std::vector<std::string> order;
  for (auto &e : events) {
    if (e.kind == DRAV_EVENT_ERROR) order.push_back("error:" + e.text);
    if (e.kind == DRAV_EVENT_COMPLETION) order.push_back("completion");
    // Only the start of the text is compared, since what follows the opening bracket differs
    // between runs.
    if (e.kind == DRAV_EVENT_LOG && e.text.rfind("Finished command: drav::probe::repository (", 0) == 0)
      order.push_back("finished");
  }
  // The end of the command is logged after the error but before the completion, so a receiver that
  // stops at the completion has already seen it.
  EXPECT_EQ(order, (std::vector<std::string>{"error:opening failed as asked", "finished", "completion"}));
  EXPECT_EQ(events.back().kind, DRAV_EVENT_END);
}

// Only the write wrapper passes a token. The names become test name suffixes, which may hold only
// letters, digits and underscores, hence "no_store".
INSTANTIATE_TEST_SUITE_P(Kinds, WrapperKinds,
                         ::testing::Values(ModeCase{"read", StoreMode::read, false},
                                           ModeCase{"write", StoreMode::write, true},
                                           ModeCase{"no_store", StoreMode::none, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RepositoryCall, LingeringRepositoryIsLoggedAsAWarning) {
  drav::log::configure(DravLogConfigureArgs{});
  EventRecorder recorder;
  drav_globals_t globals = globals_for(root_text_);
  ProbeArgs args = args_for("keep");
  EXPECT_EQ(run_synchronously<ReadProbe>(&globals, &args, recorder.user_data(), &EventRecorder::callback), 0u);
  // Needed because the checks inside the loop would pass unnoticed if the warning never arrived.
  // The kept reference does not fail the call: its status is still 0.
  bool warned = false;
  for (auto &e : recorder.events()) {
    if (e.kind == DRAV_EVENT_LOG && e.text == "Repository has strong reference remaining after completion") {
      warned = true;
      EXPECT_EQ(e.number, 4u);
      EXPECT_EQ(e.target, "drav::call");
    }
  }
  EXPECT_TRUE(warned);
}

// Writers of one repository run one after the other; readers do not wait for them.
TEST_F(RepositoryCall, WritersOfOneRepositoryAreSerialisedAndReadersAreNot) {
  // Three calls overlap here, and they would otherwise all write to the one `seen_` object.
  probe::observation() = nullptr;
  write_entries = 0;
  read_entries = 0;
  // Each thread builds its structs from its own local strings, because `globals_for` and
  // `args_for` write to fixture members that the main thread uses for the reader meanwhile.
  std::thread first([&] {
    drav_globals_t g{};
    std::string path = root_text_, label = "hold";
    g.repository_path = DravString{path.data(), path.size()};
    ProbeArgs a{};
    a.label = DravString{label.data(), label.size()};
    EXPECT_EQ(run_synchronously<WriteProbe>(&g, &a, 0, nullptr), 0u);
  });
  while (inside_holding == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Started only once the first writer is known to be inside, so the order of the two writers is
  // fixed.
  std::thread second([&] {
    drav_globals_t g{};
    std::string path = root_text_ + "/.", label = "second";  // the same repository, spelled differently
    g.repository_path = DravString{path.data(), path.size()};
    ProbeArgs a{};
    a.label = DravString{label.data(), label.size()};
    EXPECT_EQ(run_synchronously<WriteProbe>(&g, &a, 0, nullptr), 0u);
  });
  {
    // `hold_released` is still false at this point, so the reader can only return if it does not
    // wait for the writer. If it did wait, the test would hang here instead of failing.
    drav_globals_t g = globals_for(root_text_);
    ProbeArgs a = args_for("reader");
    EXPECT_EQ(run_synchronously<ReadProbe>(&g, &a, 0, nullptr), 0u);  // returns while the writer holds
  }
  EXPECT_EQ(read_entries, 1);
  // Gives the second writer time to open and enter if nothing held it back; the count of 1 is then
  // the first writer alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(write_entries, 1) << "the second writer entered while the first held the repository";
  // Lets the first writer leave its loop. The second has a different label and runs straight
  // through, which brings the count to 2.
  hold_released = true;
  first.join();
  second.join();
  EXPECT_EQ(write_entries, 2);
}

// Three cases: with both directories present `.zorq` wins, a plain file named `.zorq` is passed
// over, and a root that does not exist yields `.drav` rather than an error.
TEST(RepositoryPaths, MetadataDirectoryPrefersZorqWhenItIsADirectory) {
  const fs::path root = fs::temp_directory_path() / ("drav-meta-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "both" / ".zorq");
  fs::create_directories(root / "both" / ".drav");
  fs::create_directories(root / "file" / ".drav");
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // looked up.
  std::ofstream(root / "file" / ".zorq") << "not a directory";
  EXPECT_EQ(drav::call::repository_metadata_directory(root / "both"), ".zorq");
  EXPECT_EQ(drav::call::repository_metadata_directory(root / "file"), ".drav");
  EXPECT_EQ(drav::call::repository_metadata_directory(root / "missing"), ".drav");
  fs::remove_all(root);
}

// With 3 keys and 4 values three pairs are formed: a=1, b=2, a=3. The later duplicate replaces the
// earlier one, so "a" ends as "3", and the value "4" is never used.
TEST(RepositoryPaths, StringListsAndMapsPairUpToTheShorterArray) {
  std::string k[] = {"a", "b", "a"};
  std::string v[] = {"1", "2", "3", "4"};
  DravString keys[3], values[4];
  for (int i = 0; i < 3; ++i) keys[i] = DravString{k[i].data(), k[i].size()};
  for (int i = 0; i < 4; ++i) values[i] = DravString{v[i].data(), v[i].size()};
  auto map = drav::call::collect_string_map(DravStringArray{keys, 3}, DravStringArray{values, 4});
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  // A null array counts as empty even when its length says 3.
  EXPECT_TRUE(drav::call::collect_string_map(DravStringArray{nullptr, 3}, DravStringArray{values, 4}).empty());
  // Unlike the map, the list keeps duplicates and their order.
  EXPECT_EQ(drav::call::collect_string_list(DravStringArray{keys, 3}), (std::vector<std::string>{"a", "b", "a"}));
}

// The converter accepts paths under "in/" and strips those three characters. Of the three paths
// the second is refused, so its error is the whole result and the converted "a" is not returned.
TEST(RepositoryPaths, ConvertUserPathsStopsAtTheFirstFailure) {
  std::string p[] = {"in/a", "out/b", "in/c"};
  DravString paths[3];
  for (int i = 0; i < 3; ++i) paths[i] = DravString{p[i].data(), p[i].size()};
  auto convert = [](const fs::path &, std::string_view path) {
    using R = drav_base::Result<std::string, std::string>;
    if (path.rfind("in/", 0) == 0) return R(std::string(path.substr(3)));
    return R(drav_base::Err{std::string("outside: ") + std::string(path)});
  };
  using drav_revision::interface::Owned;
  auto failed = drav::call::convert_user_paths("/r", Owned<DravStringArray>(DravStringArray{paths, 3}), convert);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "outside: out/b");
  // The same array with length 1 stops before the refused path, so only "a" comes back.
  auto good = drav::call::convert_user_paths("/r", Owned<DravStringArray>(DravStringArray{paths, 1}), convert);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), (std::vector<std::string>{"a"}));
  auto empty = drav::call::convert_user_paths("/r", Owned<DravStringArray>(DravStringArray{nullptr, 2}), convert);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

// Uses the overload without a converter. The paths are compared as text under "/w/repo", and the
// test creates none of them on disk. The repository directory itself is valid input and becomes
// the root path.
TEST(RepositoryPaths, UserPathsBecomeRepositoryRelative) {
  std::string p[] = {"/w/repo/a/b.txt", "/w/repo", "/elsewhere/c"};
  DravString paths[3];
  for (int i = 0; i < 3; ++i) paths[i] = DravString{p[i].data(), p[i].size()};
  using drav_revision::interface::Owned;
  auto inside = drav::call::convert_user_paths("/w/repo", Owned<DravStringArray>(DravStringArray{paths, 2}));
  ASSERT_TRUE(inside.ok());
  ASSERT_EQ(inside.value().size(), 2u);
  EXPECT_EQ(inside.value()[0].as_str(), "a/b.txt");
  EXPECT_TRUE(inside.value()[1].is_root());
  // Length 3 brings in "/elsewhere/c", and that one path outside the repository fails the whole
  // conversion.
  EXPECT_FALSE(drav::call::convert_user_paths("/w/repo", Owned<DravStringArray>(DravStringArray{paths, 3})).ok());
}

}  // namespace
