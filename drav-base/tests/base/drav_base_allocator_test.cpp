/*
 * Tests the allocator's one-time selection, host functions, alignment and tracking dump, then the
 * chunked GrowVec. Selection tests run their body in a child process, where environment variables,
 * the working directory and the call counter can be changed without touching other tests. A body
 * returns an empty string on success or the text of the first failed check. The GrowVec tests
 * mostly run in the test process itself, and compare memory use with a starting value instead of
 * zero.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "drav_base/allocator/allocator.h"
#include "drav_base/allocator/growvec.h"

namespace al = drav_base::allocator;
using al::AllocatorKind;

namespace {

// The allocator's choices are made once per process, so every scenario runs in a fresh
// child process. The child reports a failure on stderr and exits 1.
void in_fresh_process(const std::function<std::string()>& body) {
  // Re-executes the test program for the child, so no choice made by earlier tests in
  // this process is inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child must exit with 0 and print nothing to stderr. It leaves through _exit, which skips
  // static destructors and atexit handlers, so stderr is flushed by hand.
  EXPECT_EXIT(
      {
        const std::string failure = body();
        if (!failure.empty()) std::fprintf(stderr, "child: %s\n", failure.c_str());
        std::fflush(stderr);
        _exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// Returns from the enclosing function, so it fits only bodies that return std::string. What
// follows a failed check, including the removal of a temporary directory, does not run.
#define CHECK_THAT(cond) \
  if (!(cond)) return std::string("line ") + std::to_string(__LINE__) + ": " #cond

// Counts calls into the host functions. The zeroed variant allocates through ext_alloc and so
// counts once.
std::atomic<int> external_calls{0};
void* ext_alloc(std::uint64_t align, std::uint64_t size) {
  ++external_calls;
  void* p = nullptr;
  // posix_memalign rejects alignments below the size of a pointer, so an alignment of 1 is raised
  // to 8 on a 64-bit machine.
  return posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size) == 0 ? p : nullptr;
}
void* ext_alloc_zeroed(std::uint64_t align, std::uint64_t size) {
  void* p = ext_alloc(align, size);
  if (p) std::memset(p, 0, size);
  return p;
}
void* ext_realloc(void* p, std::uint64_t, std::uint64_t size) {
  ++external_calls;
  return std::realloc(p, size);
}
void ext_dealloc(void* p) {
  ++external_calls;
  std::free(p);
}
const al::ExternalAllocator kExternal{ext_alloc, ext_alloc_zeroed, ext_realloc, ext_dealloc};

std::string make_temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "drav-alloc-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, which needs a writable string, and returns a
  // pointer into it that is copied before tmpl goes away.
  return mkdtemp(tmpl.data());
}

bool aligned(const void* p, std::size_t a) { return reinterpret_cast<std::uintptr_t>(p) % a == 0; }

}  // namespace

TEST(Allocator, HostFunctionsInstalledFirstServeEverything) {
  in_fresh_process([&]() -> std::string {
    const std::string dir = make_temp_dir();
    // The dump is looked for by relative name, so moving into an empty directory ensures that no
    // older one is found.
    CHECK_THAT(chdir(dir.c_str()) == 0);
    setenv("DRAV_ALLOCATOR", "tracking,system", 1);  // never read with host functions
    CHECK_THAT(al::set_external_allocator(kExternal));
    CHECK_THAT(!al::set_external_allocator(kExternal));  // only once
    void* p = al::allocate(100, 64);
    CHECK_THAT(p && aligned(p, 64));
    p = al::reallocate(p, 100, 64, 200);
    al::release(p, 200, 64);
    // One call each for allocate, reallocate and release; the refused second installation adds
    // none.
    CHECK_THAT(external_calls == 3);
    CHECK_THAT(al::selected_allocator() == AllocatorKind::External);
    CHECK_THAT(!al::tracking_allocations());
    CHECK_THAT(al::growvec_allocator() == AllocatorKind::External);
    CHECK_THAT(!std::filesystem::exists("allocations.dmp"));
    std::filesystem::remove_all(dir);
    return "";
  });
}

TEST(Allocator, HostFunctionsAfterTheFirstAllocationAreRefused) {
  in_fresh_process([&]() -> std::string {
    unsetenv("DRAV_ALLOCATOR");
    // This allocation settles the main allocator, so the host functions come too late for it.
    void* p = al::allocate(10, 8);
    CHECK_THAT(!al::set_external_allocator(kExternal));
    CHECK_THAT(al::selected_allocator() == AllocatorKind::Mimalloc);
    al::release(p, 10, 8);
    // The block was both obtained and released without the host functions; mixing the two would
    // hand free a block it did not create.
    CHECK_THAT(external_calls == 0);
    // Stored all the same: GrowVec, not chosen yet, picks them up.
    CHECK_THAT(al::growvec_allocator() == AllocatorKind::External);
    return "";
  });
}

TEST(Allocator, SystemChoiceCoversGrowVecToo) {
  in_fresh_process([&]() -> std::string {
    setenv("DRAV_ALLOCATOR", "system", 1);
    // Asking for the kind is enough to settle the choice; the body has allocated nothing through
    // the library yet.
    CHECK_THAT(al::selected_allocator() == AllocatorKind::Standard);
    CHECK_THAT(al::growvec_allocator() == AllocatorKind::Standard);
    CHECK_THAT(!al::tracking_allocations());
    return "";
  });
}

// Blocks of every alignment the library uses, from mimalloc and from the platform.
TEST(Allocator, AlignmentZeroingAndResizeKeepContent) {
  for (const char* choice : {"", "system"}) {
    in_fresh_process([&]() -> std::string {
      setenv("DRAV_ALLOCATOR", choice, 1);
      for (std::size_t align : {1, 8, 16, 32, 64, 4096}) {
        for (std::size_t size : {1, 24, 5000}) {
          void* p = al::allocate(size, align);
          CHECK_THAT(p && aligned(p, align));
          al::release(p, size, align);
        }
        auto* z = static_cast<unsigned char*>(al::allocate_zeroed(5000, align));
        CHECK_THAT(z && aligned(z, align));
        for (int i = 0; i < 5000; ++i) CHECK_THAT(z[i] == 0);
        // A pattern that wraps at 256, so index 300 holds 44. It shows that all 5000 old bytes
        // survive the growth to 100000, which is likely to need a new block.
        for (int i = 0; i < 5000; ++i) z[i] = static_cast<unsigned char>(i);
        z = static_cast<unsigned char*>(al::reallocate(z, 5000, align, 100000));
        CHECK_THAT(z && aligned(z, align));
        for (int i = 0; i < 5000; ++i) CHECK_THAT(z[i] == static_cast<unsigned char>(i));
        al::release(z, 100000, align);
      }
      std::vector<int, al::LibraryAllocator<int>> v(1000, 7);
      CHECK_THAT(v[999] == 7);
      return "";
    });
  }
}

TEST(Allocator, TrackingWritesTheDump) {
  in_fresh_process([&]() -> std::string {
    const std::string dir = make_temp_dir();
    CHECK_THAT(chdir(dir.c_str()) == 0);
    setenv("DRAV_ALLOCATOR", "tracking", 1);
    void* a = al::allocate(777, 8);
    CHECK_THAT(al::tracking_allocations());
    void* b = al::reallocate(a, 777, 8, 4000);
    al::release(b, 4000, 8);
    {
      // The inner scope destroys g before the dump is read, so its single chunk adds one
      // allocation and one release.
      al::GrowVec<std::uint32_t, 32> g;
      g.push(1);
    }

    // Mirrors the dump's layout: four 8-byte fields and eight stack slots make 96 bytes.
    struct Record {
      std::uint64_t time, block, size, slots, stack[8];
    };
    std::vector<Record> records;
    // The records need not be in the file at once, so this polls up to 500 times, 10 ms apart,
    // until all six are there.
    for (int i = 0; i < 500 && records.size() < 6; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const auto bytes = std::filesystem::exists("allocations.dmp") ? std::filesystem::file_size("allocations.dmp") : 0;
      // The file must hold whole records at any moment it is looked at, even while more are still
      // to come.
      CHECK_THAT(bytes % 96 == 0);
      records.resize(bytes / 96);
      std::ifstream("allocations.dmp", std::ios::binary).read(reinterpret_cast<char*>(records.data()), bytes);
    }
    CHECK_THAT(records.size() == 6);
    // A size with all bits set marks a release. The blocks are already freed, and just their
    // addresses are compared.
    const std::uint64_t released = ~std::uint64_t{0};
    const auto addr = [](void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); };
    CHECK_THAT(records[0].block == addr(a) && records[0].size == 777);
    CHECK_THAT(records[1].block == addr(a) && records[1].size == released);  // resize: release first
    CHECK_THAT(records[2].block == addr(b) && records[2].size == 4000);
    CHECK_THAT(records[3].block == addr(b) && records[3].size == released);
    // One chunk of 32 four-byte elements, 128 bytes, although a single element was pushed.
    CHECK_THAT(records[4].size == 32 * 4 && records[5].size == released);
    for (const auto& r : records) {
      CHECK_THAT(r.slots == 8);
      CHECK_THAT(r.stack[0] != 0);  // the allocating code's return address
    }
    for (std::size_t i = 1; i < records.size(); ++i) CHECK_THAT(records[i].time >= records[i - 1].time);
    std::filesystem::remove_all(dir);
    return "";
  });
}

TEST(GrowVec, InsertMovesElementsAcrossChunks) {
  al::GrowVec<std::uint32_t, 32> g;
  // 33 elements fill one chunk of 32 and start a second with element 32.
  for (std::uint32_t i = 0; i < 33; ++i) g.push(i);
  EXPECT_EQ(g.chunk_count(), 2u);
  g.insert(0, 1000);
  EXPECT_EQ(g.size(), 34u);
  EXPECT_EQ(g[0], 1000u);
  EXPECT_EQ(g[32], 31u);  // element 31 now opens the second chunk
  EXPECT_EQ(g[33], 32u);
}

TEST(GrowVec, MatchesAVectorUnderMixedInserts) {
  struct Rec {
    std::uint64_t a;
    std::uint32_t b[18];
  };
  // 8 bytes plus 18 times 4 makes 80 without padding.
  static_assert(sizeof(Rec) == 80);
  al::GrowVec<Rec, 8> g;
  std::vector<std::uint64_t> reference;
  std::uint64_t seed = 12345;
  for (int i = 0; i < 300; ++i) {
    // A fixed seed repeats the same sequence on each run, and the unsigned arithmetic wraps by
    // design. The shift picks the high bits, which vary better than the low ones in such a
    // generator.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The position ranges from 0 to the size inclusive, so appending is covered too.
    const std::size_t at = reference.empty() ? 0 : (seed >> 33) % (reference.size() + 1);
    g.insert(at, Rec{static_cast<std::uint64_t>(i), {}});
    reference.insert(reference.begin() + static_cast<std::ptrdiff_t>(at), i);
  }
  const auto flat = g.to_vec();
  // Stops the test on a mismatch, because the loop below indexes both by the same position.
  ASSERT_EQ(flat.size(), reference.size());
  for (std::size_t i = 0; i < flat.size(); ++i) ASSERT_EQ(flat[i].a, reference[i]) << i;
}

TEST(GrowVec, MemoryIsCountedAndGivenBack) {
  const auto before = al::growvec_memory_used();
  {
    al::GrowVec<std::uint32_t, 256> g;
    for (std::uint32_t i = 0; i < 600; ++i) g.push(i);
    // 600 elements need three chunks of 256, so 3072 bytes are counted, including the unused tail
    // of the last chunk.
    EXPECT_EQ(al::growvec_memory_used() - before, 3u * 256 * 4);
    // Growth never moves elements.
    const std::uint32_t* first = &g[0];
    for (std::uint32_t i = 0; i < 1000; ++i) g.push(i);
    EXPECT_EQ(first, &g[0]);
  }
  EXPECT_EQ(al::growvec_memory_used(), before);
}

TEST(GrowVec, ReadFromFile) {
  std::vector<std::uint32_t> source(70);
  for (std::uint32_t i = 0; i < 70; ++i) source[i] = i * 3;
  std::size_t offset = 0;
  // Builds a reader that fails once a request would pass the available bytes. The position is
  // shared by reference, so successive requests continue where the last one ended, and it must be
  // reset before another read.
  auto reader = [&](std::size_t available) {
    return [&, available](void* out, std::size_t bytes) -> drav_base::Result<void, std::error_code> {
      if (offset + bytes > available) return drav_base::Err(std::make_error_code(std::errc::io_error));
      std::memcpy(out, reinterpret_cast<const char*>(source.data()) + offset, bytes);
      offset += bytes;
      return {};
    };
  };
  auto full = al::GrowVec<std::uint32_t, 32>::read_from_file(reader(70 * 4), 70);
  ASSERT_TRUE(full);
  EXPECT_EQ(full.value().to_vec(), source);
  EXPECT_EQ(full.value().chunk_count(), 3u);

  const auto before = al::growvec_memory_used();
  offset = 0;
  // Just 200 of the 280 bytes wanted are available, so the read fails however it is divided into
  // requests.
  auto short_read = al::GrowVec<std::uint32_t, 32>::read_from_file(reader(50 * 4), 70);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error(), std::errc::io_error);
  // Chunks obtained before the failure must have been given back.
  EXPECT_EQ(al::growvec_memory_used(), before);
}

TEST(GrowVecDeathTest, InsertPastTheEndStopsTheProcess) {
  al::GrowVec<std::uint32_t, 32> g;
  g.push(1);
  // Position 1 would still be valid as an append. The parentheses are escaped because the expected
  // text is a regular expression.
  EXPECT_DEATH(g.insert(3, 0), "insertion index \\(is 3\\) should be <= len \\(is 1\\)");
}
