/*
 * Tests small value helpers: buffer alignment, zero-filled growth, parsing of hex text or raw
 * bytes, a debug string and the random engine kept for each thread. The random tests draw numbers
 * on this thread, on a second thread and in a forked child, and require the sequences to differ.
 * The child has its own memory, so its numbers come back through a pipe.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <thread>

#include "drav_base/types/fragment.h"
#include "drav_base/types/hash.h"
#include "drav_base/types/hex_or_bytes.h"
#include "drav_base/types/thread_random.h"
#include "drav_base/types/typed_bytes.h"

using namespace drav_base;

TEST(TypedBytes, ToAlignedCopiesOnlyMisalignedBuffers) {
  const Bytes whole = Bytes::copy_of(std::vector<std::uint8_t>(64, 1));
  // The offsets below only mean something if the base address is a multiple of 8.
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(whole.data()) % 8, 0u);

  const Bytes aligned = typed_bytes::to_aligned(whole.slice(8, 16), 8);
  EXPECT_EQ(aligned.data(), whole.data() + 8);  // no copy

  const Bytes odd = whole.slice(3, 16);
  // Offset 3 is not a multiple of 4, so a copy is made; it is aligned to 8, more than was asked
  // for.
  const Bytes fixed = typed_bytes::to_aligned(odd, 4);
  EXPECT_NE(fixed.data(), odd.data());
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(fixed.data()) % 8, 0u);
  EXPECT_TRUE(std::equal(fixed.span().begin(), fixed.span().end(), odd.span().begin(), odd.span().end()));

  EXPECT_TRUE(typed_bytes::to_aligned(Bytes(), 8).empty());
}

TEST(TypedBytes, CloneAndResizeZeroed) {
  const std::vector<std::uint8_t> old(40, 7);
  const auto grown = typed_bytes::clone_and_resize_zeroed(old, 3);
  // A count of 3 gives 96 bytes here, 32 for each: the 40 old bytes stay in front and 56 zero
  // bytes follow.
  ASSERT_EQ(grown.size(), 96u);
  EXPECT_TRUE(std::all_of(grown.begin(), grown.begin() + 40, [](auto b) { return b == 7; }));
  EXPECT_TRUE(std::all_of(grown.begin() + 40, grown.end(), [](auto b) { return b == 0; }));
}

TEST(HexOrBytes, TextAndBytes) {
  // The parity check comes before the length check: 63 digits are wrong in both ways but are
  // reported as odd, while 62 and 66 reach the length error.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {std::string(63, 'a'), "Odd number of digits"},
      {std::string(62, 'a'), "Invalid string length"},
      {std::string(66, 'a'), "Invalid string length"},
      {std::string(10, 'a') + "x" + std::string(53, 'a'), "Invalid character 'x' at position 10"},
  };
  for (const auto& c : cases) {
    auto r = hex_or_bytes_from_text<Hash>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(hex_or_bytes_from_text<Context>(std::string(32, 'F')).value().to_string(), std::string(32, 'f'));
  EXPECT_EQ(hex_or_bytes_from_text<Context>(std::string(31, 'F')).error().message(), "Odd number of digits");
  const std::vector<std::uint8_t> raw(16, 0xab);
  std::string abab;
  for (int i = 0; i < 16; ++i) abab += "ab";
  EXPECT_EQ(hex_or_bytes_from_bytes<Context>(raw).to_string(), abab);
  EXPECT_TRUE(hex_or_bytes_from_bytes<Hash>(raw).is_zero());  // too short for a hash
}

TEST(Fragment, DebugForm) {
  EXPECT_EQ((Fragment{65536, 100, 4096}).debug(), "Fragment { flags: 65536, size_payload: 100, size_content: 4096 }");
}

namespace {

using Draws = std::array<std::uint64_t, 4>;

// Four 64-bit values make an accidental match between two independent sequences practically
// impossible.
Draws draw_here() {
  Draws d{};
  for (auto& v : d) v = thread_random_engine()();
  return d;
}

Draws draw_on_another_thread() {
  Draws d{};
  // Joining before the return keeps the captured array alive until it is filled.
  std::thread([&] { d = draw_here(); }).join();
  return d;
}

// The child draws and sends its numbers back through a pipe.
Draws draw_in_forked_child() {
  int fds[2];
  if (pipe(fds) != 0) ADD_FAILURE() << "pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    const Draws d = draw_here();
    const bool sent = write(fds[1], d.data(), sizeof d) == static_cast<ssize_t>(sizeof d);
    // Leaves without running the exit handlers and stream flushes inherited from the parent.
    _exit(sent ? 0 : 1);
  }
  // The parent must close its write end first, or the read would never see end of file if the
  // child died without writing.
  close(fds[1]);
  Draws d{};
  const ssize_t n = read(fds[0], d.data(), sizeof d);
  close(fds[0]);
  int status = 0;
  // Collects the child, so no zombie remains, and shows whether its write was complete.
  waitpid(pid, &status, 0);
  EXPECT_EQ(n, static_cast<ssize_t>(sizeof d));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return d;
}

}  // namespace

// Ids are drawn from these engines: a thread or a process must never draw what this thread
// draws, even when it came out of this thread's fork after its engine was seeded.
TEST(ThreadRandom, ElsewhereDrawsOtherNumbers) {
  const struct Case {
    const char* where;
    std::function<Draws()> draw;
  } cases[] = {
      {"another thread", draw_on_another_thread},
      {"a child forked after this thread drew", draw_in_forked_child},
  };
  for (const Case& c : cases) {
    draw_here();  // this thread's engine is seeded before the other draws
    const Draws there = c.draw();
    // Drawn after the other side, from the very state a forked child inherits. A child that kept
    // that state would therefore produce exactly these four numbers.
    const Draws here = draw_here();
    EXPECT_NE(there, here) << c.where;
  }
}
