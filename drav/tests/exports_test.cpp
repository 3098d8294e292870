#include "drav.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::string run(const std::string &command) {
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) out.append(buffer.data(), n);
  return out;
}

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
    EXPECT_EQ(symbol.rfind("drav_", 0), 0u) << "unexpected export: " << symbol;
    ++exported;
  }
  EXPECT_GT(exported, 0);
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

void *counting_alloc(uint64_t alignment, uint64_t size) { return aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment); }
void *counting_alloc_zeroed(uint64_t alignment, uint64_t size) {
  void *p = counting_alloc(alignment, size);
  if (p) memset(p, 0, size);
  return p;
}
void *counting_realloc(void *, uint64_t, uint64_t) { return nullptr; }
void counting_dealloc(void *p) { free(p); }

TEST(ProcessWideCalls, AllocatorIsInstalledOnlyOnceAndOnlyFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const uint32_t first = drav_set_allocator(counting_alloc, counting_alloc_zeroed, counting_realloc, counting_dealloc);
        const uint32_t second = drav_set_allocator(counting_alloc, counting_alloc_zeroed, counting_realloc, counting_dealloc);
        std::_Exit(first == 0 && second == 1 ? 0 : 1);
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

TEST(ProcessWideCalls, EventTypeReadsTheKind) {
  DravEvent event{};
  event.kind = DRAV_EVENT_COMPLETION;
  EXPECT_EQ(drav_event_type(&event), 2u);
}

}  // namespace
