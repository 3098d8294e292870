#include "drav.h"
#include "drav_test/temp_dir.h"
#include "event_recorder.h"

#include <gtest/gtest.h>
#include "drav_test/command_output.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

#define DRAV_TEST_TEXT_(value) #value
#define DRAV_TEST_TEXT(value) DRAV_TEST_TEXT_(value)
constexpr const char *kVersionNode = "DRAV_" DRAV_TEST_TEXT(DRAV_VERSION_MAJOR);

std::string run(const std::string &command) { return drav_test::command_output(command); }

TEST(Exports, OnlyDravSymbolsAreExported) {
  const std::string out = run(std::string("nm -D --defined-only ") + DRAV_LIBRARY_PATH);
  ASSERT_FALSE(out.empty());
  size_t start = 0;
  int exported = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    const std::string symbol = line.substr(space + 1);
    // The version node itself is listed as an absolute symbol; every function carries it.
    if (symbol == kVersionNode) continue;
    EXPECT_EQ(symbol.rfind("drav_", 0), 0u) << "unexpected export: " << symbol;
    EXPECT_EQ(symbol.substr(symbol.find('@') == std::string::npos ? symbol.size() : symbol.find('@')),
              std::string("@@") + kVersionNode)
        << "an export outside the version node: " << symbol;
    ++exported;
  }
  EXPECT_GT(exported, 0);
}

// The version is written once, in drav.h: the text drav_version returns, the numbers a caller
// compiles against and the soname the library is loaded by all agree.
TEST(Exports, VersionAgreesWithTheHeaderAndTheSoname) {
  static_assert(DRAV_VERSION_NUMBER == DRAV_VERSION_MAJOR * 10000 + DRAV_VERSION_MINOR * 100 + DRAV_VERSION_PATCH);
  const std::string numbers = std::to_string(DRAV_VERSION_MAJOR) + "." + std::to_string(DRAV_VERSION_MINOR) + "." +
                              std::to_string(DRAV_VERSION_PATCH);
  EXPECT_EQ(std::string(drav_version()), numbers + "+" + std::to_string(DRAV_VERSION_BUILD));
  EXPECT_STREQ(drav_version(), DRAV_VERSION_STRING);
  const std::string dynamic = run(std::string("readelf -d ") + DRAV_LIBRARY_PATH);
  EXPECT_NE(dynamic.find("Library soname: [libdrav.so." + std::to_string(DRAV_VERSION_MAJOR) + "]"), std::string::npos)
      << dynamic;
  EXPECT_EQ(std::filesystem::path(DRAV_LIBRARY_PATH).filename().string(), "libdrav.so." + numbers);
}

// Every shared library libdrav names is loaded into each process that links it, before its
// first call: one that only a rarely used part needs costs every short-lived tool its start.
TEST(Exports, NamesNoLibraryOnlyARarelyUsedPartNeeds) {
  struct Row {
    const char *library;
    const char *only_for;
  } rows[] = {
      {"libdate-tz", "the local midnights of the log files' rotation"},
      {"libtbb", "the compute pool's jobs (compressing and chunking new content)"},
  };
  const std::string dynamic = run(std::string("readelf -d ") + DRAV_LIBRARY_PATH);
  ASSERT_NE(dynamic.find("(NEEDED)"), std::string::npos) << dynamic;
  for (const Row &row : rows) {
    EXPECT_EQ(dynamic.find(std::string("Shared library: [") + row.library), std::string::npos)
        << row.library << " is loaded at start for " << row.only_for << "\n"
        << dynamic;
  }
}

TEST(Exports, VersionIsStableText) {
  const char *first = drav_version();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "0.8.3+201");
  EXPECT_EQ(first, drav_version());
}

TEST(ProcessWideCalls, ThreadLimitIsAcceptedOnce) {
  EXPECT_EQ(drav_set_thread_limit(8), 0u);
  EXPECT_EQ(drav_set_thread_limit(16), 1u);
}

std::atomic<std::uint64_t> host_allocations{0};
void *counting_alloc(uint64_t alignment, uint64_t size) {
  ++host_allocations;
  return aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}
void *counting_alloc_zeroed(uint64_t alignment, uint64_t size) {
  void *p = counting_alloc(alignment, size);
  if (p) memset(p, 0, size);
  return p;
}
void *counting_realloc(void *, uint64_t, uint64_t) { return nullptr; }
void counting_dealloc(void *p) { free(p); }

uint32_t install_counting_allocator() {
  return drav_set_allocator(counting_alloc, counting_alloc_zeroed, counting_realloc, counting_dealloc);
}

TEST(ProcessWideCalls, AllocatorIsInstalledOnlyOnceAndOnlyFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const uint32_t first = install_counting_allocator();
        const uint32_t second = install_counting_allocator();
        std::_Exit(first == 0 && second == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Any call into the library comes too late for a host's allocator, whether or not that call
// happened to allocate. Each case runs in a process of its own.
TEST(ProcessWideCalls, AllocatorIsRefusedAfterAnyOtherCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct FirstCall {
    const char *name;
    void (*call)();
  } cases[] = {
      {"drav_version", [] { (void)drav_version(); }},
      {"drav_user_directory", [] { (void)drav_user_directory(); }},
      {"drav_event_type", [] {
         DravEvent event{};
         (void)drav_event_type(&event);
       }},
      {"drav_set_thread_limit", [] { (void)drav_set_thread_limit(64); }},
      {"drav_log_configure", [] {
         DravLogConfigureArgs config{};
         (void)drav_log_configure(&config);
       }},
      {"drav_shutdown", [] { (void)drav_shutdown(); }},
      {"a call with a callback", [] {
         drav_globals_t globals{};
         (void)drav_link_list(&globals, nullptr, 0, nullptr);
       }},
  };
  for (const FirstCall &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          c.call();
          std::_Exit(install_counting_allocator() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Functions with a null pointer among them are refused and not kept: a complete set given
// afterwards is installed and serves the library's memory.
TEST(ProcessWideCalls, AllocatorWithANullFunctionIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int failures = 0;
        failures += drav_set_allocator(nullptr, counting_alloc_zeroed, counting_realloc, counting_dealloc) != 1;
        failures += drav_set_allocator(counting_alloc, nullptr, counting_realloc, counting_dealloc) != 1;
        failures += drav_set_allocator(counting_alloc, counting_alloc_zeroed, nullptr, counting_dealloc) != 1;
        failures += drav_set_allocator(counting_alloc, counting_alloc_zeroed, counting_realloc, nullptr) != 1;
        failures += install_counting_allocator() != 0;
        drav_globals_t globals{};
        failures += drav_link_list(&globals, nullptr, 0, nullptr) != 1;
        failures += host_allocations.load() == 0;
        std::_Exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

// The user directory is made once per process: each case runs in a child of its own.
TEST(ProcessWideCalls, UserDirectoryFollowsHomeAndFallsBackToTheUserDatabase) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("HOME", "/tmp/drav-home", 1);
        unsetenv("XDG_DATA_HOME");
        std::_Exit(std::string(drav_user_directory()) == "/tmp/drav-home/.local/share/com.zelvik.drav" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        setenv("HOME", "", 1);
        unsetenv("XDG_DATA_HOME");
        const passwd *entry = getpwuid(getuid());
        const std::string expected = std::string(entry->pw_dir) + "/.local/share/com.zelvik.drav";
        std::_Exit(std::string(drav_user_directory()) == expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessWideCalls, ShutdownWithNothingRunningReturnsZeroEveryTime) {
  EXPECT_EQ(drav_shutdown(), 0u);
  EXPECT_EQ(drav_shutdown(), 0u);
}

// What a callback saw of one call: the shared recorder, slowed to widen any overlap, and the
// views of it these tests check.
class CallEvents : public EventRecorder {
 public:
  CallEvents() { set_slow(true); }

  // The kinds other than log lines, in order.
  std::vector<uint32_t> frame_kinds() { return kinds_without_logs(); }
  // The last error's text; empty without one.
  std::string error() {
    std::string text;
    for (const auto &e : events())
      if (e.kind == DRAV_EVENT_ERROR) text = e.text;
    return text;
  }
  // The last completion's status; 99 without one.
  uint32_t completion_status() {
    uint32_t status = 99;
    for (const auto &e : events())
      if (e.kind == DRAV_EVENT_COMPLETION) status = e.number;
    return status;
  }
  // Whether any event reached the callback on the thread that made the recorder.
  bool on_caller_thread() {
    for (const auto &e : events())
      if (e.thread == caller_) return true;
    return false;
  }

 private:
  std::thread::id caller_ = std::this_thread::get_id();
};

// A folder without a repository in it: every repository call on it fails.
class ExportedCall : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DRAV_USE_SERVICE");
    folder_text_ = folder_.path().string();
  }

  // A globals record on the heap, freed by the caller whenever it likes.
  std::unique_ptr<drav_globals_t> globals() {
    auto g = std::make_unique<drav_globals_t>();
    g->repository_path = DravString{folder_text_.data(), folder_text_.size()};
    return g;
  }

  drav_test::TempDir folder_{"drav-exported"};
  std::string folder_text_;
};

// A failing blocking call: an error event, the completion with status 1 and the end of
// events, each delivered alone on a library thread, all before the call returns.
TEST_F(ExportedCall, FailureIsReportedThroughTheCallbackBeforeTheBlockingFormReturns) {
  CallEvents events;
  uint32_t status;
  {
    auto g = globals();
    status = drav_link_list(g.get(), nullptr, events.user_data(), &CallEvents::callback);
  }
  EXPECT_EQ(status, 1u);
  // Already complete on return: nothing is waited for here.
  EXPECT_EQ(events.frame_kinds(), (std::vector<uint32_t>{DRAV_EVENT_ERROR, DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
  EXPECT_EQ(events.completion_status(), 1u);
  EXPECT_FALSE(events.error().empty());
  EXPECT_FALSE(events.on_caller_thread());
  EXPECT_FALSE(events.overlapped());
}

// The `_async` form: the records are freed and overwritten as soon as it returns; the call
// still ends with its error, completion and end of events.
TEST_F(ExportedCall, AsyncFormOwnsItsCopiesOnceItReturns) {
  CallEvents events;
  {
    auto g = globals();
    auto path = std::make_unique<std::string>("links/one");
    auto args = std::make_unique<DravLinkRemoveArgs>();
    args->link_path = DravString{path->data(), path->size()};
    drav_link_remove_async(g.get(), args.get(), events.user_data(), &CallEvents::callback);
    std::memset(args.get(), 0xA5, sizeof *args);
    std::memset(g.get(), 0xA5, sizeof *g);
  }
  ASSERT_TRUE(events.wait_for_end());
  EXPECT_EQ(events.frame_kinds(), (std::vector<uint32_t>{DRAV_EVENT_ERROR, DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
  EXPECT_EQ(events.completion_status(), 1u);
  EXPECT_FALSE(events.on_caller_thread());
}

// After a shutdown, calls of either form still end cleanly with their error, completion and
// end of events; shutting down again is harmless.
TEST_F(ExportedCall, CallsAfterShutdownEndCleanly) {
  CallEvents before;
  auto g = globals();
  EXPECT_EQ(drav_link_list(g.get(), nullptr, before.user_data(), &CallEvents::callback), 1u);
  EXPECT_EQ(drav_shutdown(), 0u);

  CallEvents blocking;
  EXPECT_EQ(drav_link_list(g.get(), nullptr, blocking.user_data(), &CallEvents::callback), 1u);
  EXPECT_EQ(blocking.frame_kinds(), (std::vector<uint32_t>{DRAV_EVENT_ERROR, DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
  EXPECT_EQ(drav_shutdown(), 0u);

  CallEvents async;
  drav_link_list_async(g.get(), nullptr, async.user_data(), &CallEvents::callback);
  ASSERT_TRUE(async.wait_for_end());
  EXPECT_EQ(async.frame_kinds(), (std::vector<uint32_t>{DRAV_EVENT_ERROR, DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
  EXPECT_EQ(drav_shutdown(), 0u);
  EXPECT_EQ(drav_shutdown(), 0u);
}

// DRAV_USE_SERVICE chooses the service path only when it holds text: empty or not valid UTF-8
// takes the local path.
TEST_F(ExportedCall, ServiceVariableSelectsThePathOnlyWhenItIsText) {
  struct Case {
    const char *value;
    bool service;
  } cases[] = {{"", false}, {"\xff\xfe", false}, {"on\xc3", false}, {"1", true}, {"caf\xc3\xa9", true}};
  auto g = globals();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
    ASSERT_EQ(setenv("DRAV_USE_SERVICE", c.value, 1), 0);
    CallEvents events;
    EXPECT_EQ(drav_link_list(g.get(), nullptr, events.user_data(), &CallEvents::callback), 1u);
    unsetenv("DRAV_USE_SERVICE");
    if (c.service) {
      EXPECT_EQ(events.frame_kinds(), (std::vector<uint32_t>{DRAV_EVENT_ERROR, DRAV_EVENT_END}));
      EXPECT_EQ(events.error(), "OS doesn't support IPC");
    } else {
      EXPECT_EQ(events.frame_kinds(), (std::vector<uint32_t>{DRAV_EVENT_ERROR, DRAV_EVENT_COMPLETION, DRAV_EVENT_END}));
      EXPECT_NE(events.error(), "OS doesn't support IPC");
    }
  }
}

// A relative repository path is made absolute the one way the library knows: cleaned, then
// joined to the current folder as it is, so a leading ".." and a trailing '/' stay.
TEST_F(ExportedCall, RelativeRepositoryPathsAreCleanedThenJoinedToTheCurrentFolder) {
  const auto previous = std::filesystem::current_path();
  const auto here = folder_.path() / "here";
  std::filesystem::create_directories(here);
  std::filesystem::current_path(here);
  struct Case {
    const char *given;
    std::string shown;
  } cases[] = {
      {"../x", (here / "../x").string()},
      {"sub/./repo/", (here / "sub/repo/").string()},
      {"a/../b", (here / "b").string()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.given);
    DravStorageOpenArgs args{};
    args.repository_path = DravString{c.given, std::strlen(c.given)};
    CallEvents events;
    drav_globals_t g{};
    EXPECT_EQ(drav_storage_open(&g, &args, events.user_data(), &CallEvents::callback), 1u);
    EXPECT_EQ(events.error(), "invalid arguments: no drav repository at " + c.shown + " (missing .drav)");
  }
  std::filesystem::current_path(previous);
}

TEST(ProcessWideCalls, EventTypeReadsTheKind) {
  DravEvent event{};
  event.kind = DRAV_EVENT_COMPLETION;
  EXPECT_EQ(drav_event_type(&event), 2u);
}

}  // namespace
