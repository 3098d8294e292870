#include "module_memory.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define NALVO_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define NALVO_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define NALVO_POISON(address, size) ((void)(address), (void)(size))
#define NALVO_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace nalvo {

namespace {

// Every block starts with a header word: its size class, or 0 for a block of the C
// allocator. Lua sees the bytes after it, which keeps the 8-byte alignment Lua asks for.
// A free pooled block keeps its free-list link in the header word.
constexpr std::size_t header_bytes = sizeof(std::uint64_t);
// Set in the header word of a block that holds an object, beside its size class.
constexpr std::uint64_t object_flag = std::uint64_t{1} << 63;
// Lua names the type of a new object in place of the old size of a new block; plain
// blocks come with 0 (LUA_TPROTO, the highest, is one above LUA_NUMTYPES).
constexpr std::size_t highest_object_tag = LUA_NUMTYPES + 1;
constexpr std::size_t slab_bytes = 64u * 1024u;
constexpr std::size_t slab_link_bytes = 16;  // keeps the blocks after it 16-byte aligned

char* base_of(void* block) noexcept { return static_cast<char*>(block) - header_bytes; }

std::uint64_t header_of(void* block) noexcept {
  std::uint64_t value = 0;
  std::memcpy(&value, base_of(block), sizeof value);
  return value;
}

std::uint64_t class_of(void* block) noexcept { return header_of(block) & ~object_flag; }

void* with_header(char* base, std::uint64_t size_class) noexcept {
  std::memcpy(base, &size_class, sizeof size_class);
  return base + header_bytes;
}

}  // namespace

LuaMemoryBudget::~LuaMemoryBudget() { release_slabs(); }

void LuaMemoryBudget::release_slabs() noexcept {
  while (slabs_ != nullptr) {
    void* previous = nullptr;
    std::memcpy(&previous, slabs_, sizeof previous);
    NALVO_UNPOISON(slabs_, slab_bytes);
    std::free(slabs_);
    slabs_ = previous;
    unreserve(slab_bytes);
  }
  free_.fill(nullptr);
  cursor_ = nullptr;
  slab_end_ = nullptr;
}

void LuaMemoryBudget::reserve(std::size_t bytes) noexcept {
  reserved_ += bytes;
  if (pool_ != nullptr) pool_->used += bytes;
}

void LuaMemoryBudget::unreserve(std::size_t bytes) noexcept {
  reserved_ -= bytes;
  if (pool_ != nullptr) pool_->used -= bytes;
}

std::size_t LuaMemoryBudget::reservation(void* block, std::size_t old_size, std::size_t new_size) const noexcept {
  if (block != nullptr) {
    const std::uint64_t size_class = class_of(block);
    // A block of the C allocator stays there; a pooled one that fits stays in place.
    if (size_class == 0) return new_size > old_size ? new_size - old_size : 0;
    if (new_size + header_bytes <= size_class * granule) return 0;
  }
  const std::size_t needed = new_size + header_bytes;
  if (needed > largest_pooled) return needed;
  const std::size_t size_class = (needed + granule - 1) / granule;
  if (free_[size_class] != nullptr) return 0;
  return static_cast<std::size_t>(slab_end_ - cursor_) >= size_class * granule ? 0 : slab_bytes;
}

bool LuaMemoryBudget::add_slab() noexcept {
  char* slab = static_cast<char*>(std::malloc(slab_bytes));
  if (slab == nullptr) return false;
  reserve(slab_bytes);
  std::memcpy(slab, &slabs_, sizeof slabs_);
  slabs_ = slab;
  cursor_ = slab + slab_link_bytes;
  slab_end_ = slab + slab_bytes;
  NALVO_POISON(cursor_, static_cast<std::size_t>(slab_end_ - cursor_));
  return true;
}

void* LuaMemoryBudget::acquire(std::size_t size, std::uint64_t object) noexcept {
  const std::size_t needed = size + header_bytes;
  if (needed > largest_pooled) {
    char* base = static_cast<char*>(std::malloc(needed));
    if (base == nullptr) return nullptr;
    reserve(needed);
    return with_header(base, object);
  }
  const std::size_t size_class = (needed + granule - 1) / granule;
  const std::size_t block_bytes = size_class * granule;
  char* base = nullptr;
  if (FreeBlock* free_block = free_[size_class]) {
    free_[size_class] = free_block->next;
    base = reinterpret_cast<char*>(free_block);
  } else {
    if (static_cast<std::size_t>(slab_end_ - cursor_) < block_bytes && !add_slab()) return nullptr;
    base = cursor_;
    cursor_ += block_bytes;
    NALVO_UNPOISON(base, header_bytes);
  }
  NALVO_UNPOISON(base + header_bytes, size);
  return with_header(base, size_class | object);
}

void LuaMemoryBudget::release(void* block, std::size_t size) noexcept {
  if ((header_of(block) & object_flag) != 0) --objects_;
  const std::uint64_t size_class = class_of(block);
  char* base = base_of(block);
  if (size_class == 0) {
    std::free(base);
    unreserve(size + header_bytes);
    return;
  }
  NALVO_POISON(block, size_class * granule - header_bytes);
  auto* free_block = reinterpret_cast<FreeBlock*>(base);
  free_block->next = free_[size_class];
  free_[size_class] = free_block;
}

void* LuaMemoryBudget::resize(void* block, std::size_t old_size, std::size_t new_size) noexcept {
  const std::uint64_t size_class = class_of(block);
  if (size_class != 0) {
    const std::size_t capacity = size_class * granule - header_bytes;
    if (new_size <= capacity) {
      NALVO_POISON(block, capacity);
      NALVO_UNPOISON(block, new_size);
      return block;
    }
    const std::uint64_t object = header_of(block) & object_flag;
    void* moved = acquire(new_size, object);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(old_size, new_size));
    release(block, old_size);
    if (object != 0) ++objects_;  // the same object, moved
    return moved;
  }
  // A block of the C allocator stays there, even when it shrinks to a pooled size.
  char* moved = static_cast<char*>(std::realloc(base_of(block), new_size + header_bytes));
  if (moved == nullptr) return new_size <= old_size ? block : nullptr;
  if (new_size > old_size) {
    reserve(new_size - old_size);
  } else {
    unreserve(old_size - new_size);
  }
  return moved + header_bytes;
}

void* LuaMemoryBudget::refuse(LuaMemoryRefusal why) noexcept {
  refusal_ = why;
  return nullptr;
}

void* LuaMemoryBudget::allocate(void* budget, void* block, std::size_t old_size, std::size_t new_size) noexcept {
  auto& self = *static_cast<LuaMemoryBudget*>(budget);
  const std::size_t old = block != nullptr ? old_size : 0;
  const bool new_object = block == nullptr && old_size >= 1 && old_size <= highest_object_tag;
  if (new_size == 0) {
    if (block != nullptr) self.release(block, old);
    self.used_ -= old;
    return nullptr;
  }
  if (new_size > old) {
    const std::size_t growth = new_size - old;
    LuaMemoryRefusal over = LuaMemoryRefusal::None;
    if (new_object && self.objects_ >= self.object_limit_) {
      over = LuaMemoryRefusal::Objects;
    } else if (new_object && old_size == LUA_TSTRING && new_size > longest_text + 64) {
      // A text's block is its bytes and a small header.
      over = LuaMemoryRefusal::Text;
    } else if (growth > self.limit_ - std::min(self.used_, self.limit_)) {
      over = LuaMemoryRefusal::ModuleLimit;
    } else if (self.pool_ != nullptr && self.reservation(block, old, new_size) >
                                            self.pool_->limit - std::min(self.pool_->used, self.pool_->limit)) {
      // The scripts share the memory their states take from the system, not only what Lua
      // counts: a state's free blocks stay its own until it closes.
      over = LuaMemoryRefusal::SharedLimit;
    }
    bool out_of_budget = false;
    if (over == LuaMemoryRefusal::None && self.watch_ != nullptr && *self.gate_.armed) {
      if (*self.gate_.refused) {
        out_of_budget = true;
      } else {
        *self.gate_.grown += growth;
        out_of_budget = *self.gate_.grown >= self.gate_.every && self.watch_(self.watch_user_, growth);
      }
    }
    if (over != LuaMemoryRefusal::None || out_of_budget) {
      if (over != LuaMemoryRefusal::None) self.refusal_ = over;
      // Lua answers a refused allocation by collecting the whole state at once, which a large
      // live set makes the slowest thing a tick can do: inside a call, the growth is let
      // through instead and the owner ends the call (or makes the room) at its next
      // instruction. Only growth past what a call may overdraw is refused.
      if (self.overdraw_ == nullptr || growth > overdraw_cap - std::min(self.overdrawn_, overdraw_cap) ||
          !self.overdraw_(self.watch_user_)) {
        return self.refuse(over);
      }
      self.overdrawn_ += growth;
    }
  }
  void* result =
      block == nullptr ? self.acquire(new_size, new_object ? object_flag : 0) : self.resize(block, old, new_size);
  if (result == nullptr) return nullptr;
  if (new_object) ++self.objects_;
  self.used_ = self.used_ - old + new_size;
  return result;
}

std::string memory_refusal_text(const LuaMemoryBudget& memory) {
  const auto mib = [](std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; };
  switch (memory.last_refusal()) {
    case LuaMemoryRefusal::ModuleLimit:
      return "not enough memory: the module holds the " + mib(memory.limit()) + " one module may";
    case LuaMemoryRefusal::SharedLimit:
      return "not enough memory: the scripts together hold the " + mib(memory.pool()->limit) + " they may share";
    case LuaMemoryRefusal::Objects:
      return "not enough memory: the module holds " + std::to_string(memory.objects()) + " objects, as many as it may";
    case LuaMemoryRefusal::Text:
      return "not enough memory: a text may be at most " + mib(LuaMemoryBudget::longest_text);
    case LuaMemoryRefusal::None:
      break;
  }
  return "not enough memory";
}

}  // namespace nalvo
