#pragma once

// The memory of one module state. Every block counts against the module's limit; an
// allocation past it fails, which Lua turns into an ordinary memory error after a
// collection. Small blocks (the tables, strings and handles a script churns through on
// every update) come from free lists per 16-byte size class, carved out of 64 KiB slabs:
// the C allocator serves them slowly once its per-thread caches overflow, which a garbage
// collection sweep does at once. Larger blocks go to the C allocator.
//
// The objects of a state (strings, tables, functions, userdata) are counted too, and their
// number is bounded: a full collection visits every one of them, and Lua collects in full,
// in one step, whenever an allocation is refused. A state of a million small tables took
// about 20 ms for that; the bound keeps it to a few. And a text is at most 4 MiB: making
// one (a concatenation, a comparison) is a single instruction, which nothing interrupts,
// and new memory costs about a millisecond a MiB to fill.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nalvo {

// The memory every module state of a script system has taken from the system together, and
// what they may: one budget for all, whatever the number of modules.
struct LuaMemoryPool {
  std::size_t limit = SIZE_MAX;
  std::size_t used = 0;
};

// Why the last growth of a state was refused.
enum class LuaMemoryRefusal : std::uint8_t { None, ModuleLimit, SharedLimit, Objects, Text };

class LuaMemoryBudget {
 public:
  static constexpr std::size_t default_object_limit = 256u * 1024u;
  static constexpr std::size_t longest_text = 4u << 20;

  explicit LuaMemoryBudget(std::size_t limit = 0) noexcept : limit_(limit) {}
  ~LuaMemoryBudget();  // returns the slabs; the state using the budget must be closed first
  // Returns the slabs to the system, and what they held to the pool, once the state using
  // the budget is closed: closing frees every block, but a freed small block stays in its
  // slab, counted against the pool, until the slab goes.
  void release_slabs() noexcept;
  LuaMemoryBudget(const LuaMemoryBudget&) = delete;
  LuaMemoryBudget& operator=(const LuaMemoryBudget&) = delete;

  void set_limit(std::size_t limit) noexcept { limit_ = limit; }
  // Counts every block against the pool too (which must outlive the budget's blocks).
  void share(LuaMemoryPool* pool) noexcept { pool_ = pool; }
  LuaMemoryRefusal last_refusal() const noexcept { return refusal_; }
  void clear_refusal() noexcept {
    refusal_ = LuaMemoryRefusal::None;
    overdrawn_ = 0;
  }
  static constexpr std::size_t overdraw_cap = 8u << 20;  // growth let through past a limit, per call
  // Asked before growth is refused, for a limit (last_refusal() names it) or because the
  // watch's check ended the call: true lets this one growth through, the owner having
  // arranged to end the call, or make the room, at its next instruction. A refusal makes Lua
  // collect the whole state in full first, which a large live set makes the slowest thing a
  // tick can do.
  using Overdraw = bool (*)(void* user) noexcept;
  void on_overdraw(Overdraw overdraw) noexcept { overdraw_ = overdraw; }
  // Records which limit leaves no room for `bytes`, for growth refused before it is asked.
  void note_refusal(std::size_t bytes) noexcept {
    refusal_ = bytes > limit_ - std::min(used_, limit_) ? LuaMemoryRefusal::ModuleLimit : LuaMemoryRefusal::SharedLimit;
  }
  void note_refusal(LuaMemoryRefusal why) noexcept { refusal_ = why; }
  // Whether the state holds more than a limit lets it, as it may after an overdraw.
  bool over_limits() const noexcept {
    return used_ > limit_ || objects_ > object_limit_ || (pool_ != nullptr && pool_->used > pool_->limit);
  }
  std::size_t object_limit() const noexcept { return object_limit_; }
  void set_object_limit(std::size_t objects) noexcept { object_limit_ = objects; }
  // Objects the state holds.
  std::size_t objects() const noexcept { return objects_; }
  // What the owner of the state shares with the budget, so that most growth is judged
  // without a call: while *armed is false growth is not watched; while *refused is set it
  // is refused; otherwise the bytes grown gather in *grown, and once they reach `every`
  // the check is asked (with the bytes of that growth), whose true refuses the growth.
  using Watch = bool (*)(void* user, std::size_t grown) noexcept;
  struct WatchGate {
    const bool* armed = nullptr;
    const bool* refused = nullptr;
    std::size_t* grown = nullptr;
    std::size_t every = 0;
  };
  void watch(Watch check, void* user, WatchGate gate) noexcept {
    watch_ = check;
    watch_user_ = user;
    gate_ = gate;
  }
  std::size_t limit() const noexcept { return limit_; }
  const LuaMemoryPool* pool() const noexcept { return pool_; }
  // What the state may still grow by: its own limit's room, or the pool's (with the free
  // blocks the state keeps) when that is less.
  std::size_t room() const noexcept {
    const std::size_t own = limit_ - std::min(used_, limit_);
    if (pool_ == nullptr) return own;
    const std::size_t kept = reserved_ - std::min(used_, reserved_);
    return std::min(own, pool_->limit - std::min(pool_->used, pool_->limit) + kept);
  }
  // Bytes the state holds, as Lua counts them.
  std::size_t used() const noexcept { return used_; }
  // Bytes the state has taken from the system: its slabs, whether their blocks are in use or
  // free, and its large blocks. This is what the pool counts.
  std::size_t reserved() const noexcept { return reserved_; }

  // The allocator function (lua_Alloc) of a state whose user data is the budget. Shrinking
  // never fails, as Lua requires; a pooled block shrinks in place.
  static void* allocate(void* budget, void* block, std::size_t old_size, std::size_t new_size) noexcept;

 private:
  static constexpr std::size_t granule = 16;
  static constexpr std::size_t largest_pooled = 512;  // block size including its header
  static constexpr std::size_t classes = largest_pooled / granule + 1;

  struct FreeBlock {
    FreeBlock* next;
  };

  void* refuse(LuaMemoryRefusal why) noexcept;
  void* acquire(std::size_t size, std::uint64_t object_flag = 0) noexcept;
  void release(void* block, std::size_t size) noexcept;
  void reserve(std::size_t bytes) noexcept;
  void unreserve(std::size_t bytes) noexcept;
  // Bytes the state would take from the system to grow `block` (null: a new one) to `new_size`.
  std::size_t reservation(void* block, std::size_t old_size, std::size_t new_size) const noexcept;
  void* resize(void* block, std::size_t old_size, std::size_t new_size) noexcept;
  bool add_slab() noexcept;

  std::size_t limit_ = 0;
  std::size_t used_ = 0;
  std::size_t reserved_ = 0;
  std::size_t object_limit_ = default_object_limit;
  std::size_t objects_ = 0;
  LuaMemoryPool* pool_ = nullptr;
  LuaMemoryRefusal refusal_ = LuaMemoryRefusal::None;
  Overdraw overdraw_ = nullptr;
  std::size_t overdrawn_ = 0;
  Watch watch_ = nullptr;
  void* watch_user_ = nullptr;
  WatchGate gate_{};
  std::array<FreeBlock*, classes> free_{};
  void* slabs_ = nullptr;  // each slab starts with the address of the one made before it
  char* cursor_ = nullptr;
  char* slab_end_ = nullptr;
};

// What a memory error tells the user: which limit refused the state's growth.
std::string memory_refusal_text(const LuaMemoryBudget& memory);

}  // namespace nalvo
