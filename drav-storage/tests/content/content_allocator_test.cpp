// A host that hands the library its own allocator before anything else: the buffers that hold
// fragment payloads while a file is ingested, and zstd's contexts, come from its functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "drav_base/allocator/allocator.h"
#include "drav_storage/compression/compress.h"
#include "drav_storage/write/write_content.h"
#include "memory_store.h"
#include "test_support.h"

namespace {

using namespace drav_storage;
using content_test::MemoryStore;

// The host's allocator: plain aligned blocks, each remembered until it is released, so that
// a pointer can be traced back to the block it lies in. Nothing here allocates.
struct HostBlocks {
  struct Block {
    std::uintptr_t start = 0;
    std::uint64_t size = 0;
  };
  static constexpr std::size_t capacity = 1 << 16;
  std::mutex mutex;
  Block blocks[capacity];
  std::uint64_t handed_out = 0;

  void add(void *p, std::uint64_t size) {
    std::lock_guard lock(mutex);
    ++handed_out;
    for (Block &b : blocks) {
      if (b.start == 0) {
        b = Block{reinterpret_cast<std::uintptr_t>(p), size};
        return;
      }
    }
    std::fputs("host allocator: block table full\n", stderr);
    std::abort();
  }
  std::uint64_t remove(void *p) {
    std::lock_guard lock(mutex);
    for (Block &b : blocks) {
      if (b.start == reinterpret_cast<std::uintptr_t>(p)) {
        const std::uint64_t size = b.size;
        b = Block{};
        return size;
      }
    }
    return 0;
  }
  // Whether [p, p + length) lies inside one live block.
  bool holds(const void *p, std::uint64_t length) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    std::lock_guard lock(mutex);
    return std::any_of(std::begin(blocks), std::end(blocks), [&](const Block &b) {
      return b.start != 0 && at >= b.start && at + length <= b.start + b.size;
    });
  }
  bool starts_block(const void *p) {
    std::lock_guard lock(mutex);
    return std::any_of(std::begin(blocks), std::end(blocks),
                       [&](const Block &b) { return b.start == reinterpret_cast<std::uintptr_t>(p); });
  }
};

HostBlocks &host() {
  static HostBlocks *const blocks = new HostBlocks();
  return *blocks;
}

void *host_alloc(std::uint64_t alignment, std::uint64_t size) {
  alignment = std::max<std::uint64_t>(alignment, 16);
  void *p = std::aligned_alloc(alignment, (std::max<std::uint64_t>(size, 1) + alignment - 1) / alignment * alignment);
  if (p) host().add(p, size);
  return p;
}
void *host_alloc_zeroed(std::uint64_t alignment, std::uint64_t size) {
  void *p = host_alloc(alignment, size);
  if (p) std::memset(p, 0, size);
  return p;
}
void *host_realloc(void *block, std::uint64_t alignment, std::uint64_t size) {
  void *moved = host_alloc(alignment, size);
  if (!moved) return nullptr;
  const std::uint64_t old = host().remove(block);
  std::memcpy(moved, block, std::min(old, size));
  std::free(block);
  return moved;
}
void host_dealloc(void *block) {
  host().remove(block);
  std::free(block);
}

// Runs in a process of its own, whose first library allocation comes after the host's
// functions are installed; the exit code counts the failed checks.
int ingest_with_host_allocator() {
  int failures = 0;
  auto check = [&](bool ok, const char *what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what);
      ++failures;
    }
  };
  check(drav_base::allocator::set_external_allocator({host_alloc, host_alloc_zeroed, host_realloc, host_dealloc}),
        "the host's allocator is installed before the first allocation");

  content_test::TempDir dir;
  const auto content = content_test::compressible_bytes(2 << 20, 5);
  content_test::write_file(dir.path() / "model.obj", content);
  auto store = std::make_shared<MemoryStore>();
  auto written = content_test::run(write_from_file(WriteOptions{}, store, dir.path() / "model.obj", drav_base::Context(),
                                                   drav_base::Context(), nullptr, nullptr));
  check(static_cast<bool>(written), "the file is written");
  int payloads = 0;
  int compressed = 0;
  for (const auto &[key, record] : store->all()) {
    if (!record.payload || record.payload->empty()) continue;
    ++payloads;
    if (is_compressed(record.header)) ++compressed;
    check(host().holds(record.payload->data(), record.payload->size()),
          "every stored payload lies in a block of the host's allocator");
  }
  check(payloads > 2, "the file became several fragments");
  check(compressed > 0, "its leaves were compressed");

  // zstd's contexts come from there too: each starts 8 bytes into a host block.
  auto *context = reinterpret_cast<std::uint8_t *>(zstd_decompress_ctx());
  check(context != nullptr && host().starts_block(context - 8), "a zstd context lies in a block of the host's allocator");
  zstd_decompress_ctx_done(reinterpret_cast<ZSTD_DCtx_s *>(context));
  return failures;
}

TEST(HostAllocator, IngestedPayloadsAndZstdContextsComeFromTheHostsFunctions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(ingest_with_host_allocator()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
