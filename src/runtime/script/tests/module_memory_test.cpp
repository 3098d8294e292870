// The module states' allocator: contents survive every resize, shrinking never fails (a
// pooled block shrinks in place), the limit refuses growth only, and the count of used bytes follows what Lua asked
// for. Blocks cross the pooled and large sizes in both directions.

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "module_memory.h"

namespace nalvo::test {
namespace {

void* lua_alloc(LuaMemoryBudget& budget, void* block, std::size_t old_size, std::size_t new_size) {
  return LuaMemoryBudget::allocate(&budget, block, old_size, new_size);
}

struct Block {
  unsigned char* data = nullptr;
  std::size_t size = 0;
  unsigned char fill = 0;
  bool pooled = false;  // a block that started small stays pooled while it fits the pool
};

void fill(Block& b) { std::memset(b.data, b.fill, b.size); }

bool intact(const Block& b, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) {
    if (b.data[i] != b.fill) return false;
  }
  return true;
}

constexpr std::size_t largest_pooled_size = 504;  // a 512-byte block less its header

TEST(ModuleMemory, ResizesKeepContentsAndPooledBlocksShrinkInPlace) {
  struct Step {
    std::size_t from, to;
  };
  // Within a size class, across classes, from pooled to large and back.
  const Step steps[] = {{1, 8}, {8, 24}, {24, 200}, {200, 504}, {504, 505}, {505, 4000}, {4000, 300},
                        {300, 16}, {16, 2}, {100, 100}, {600, 40}, {40, 100000}, {100000, 7}};
  LuaMemoryBudget budget(1u << 30);
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.from) + " -> " + std::to_string(step.to));
    Block b{static_cast<unsigned char*>(lua_alloc(budget, nullptr, 0, step.from)), step.from, 0x5a};
    ASSERT_NE(b.data, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data) % 8, 0u);
    fill(b);
    void* resized = lua_alloc(budget, b.data, step.from, step.to);
    ASSERT_NE(resized, nullptr);
    if (step.to <= step.from && step.from <= largest_pooled_size) {
      EXPECT_EQ(resized, b.data);
    }
    b.data = static_cast<unsigned char*>(resized);
    EXPECT_TRUE(intact(b, std::min(step.from, step.to)));
    b.size = step.to;
    fill(b);
    EXPECT_EQ(budget.used(), step.to);
    EXPECT_EQ(lua_alloc(budget, b.data, b.size, 0), nullptr);
    EXPECT_EQ(budget.used(), 0u);
  }
}

TEST(ModuleMemory, TheLimitRefusesGrowthOnly) {
  LuaMemoryBudget budget(1000);
  void* a = lua_alloc(budget, nullptr, 0, 600);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(lua_alloc(budget, nullptr, 0, 401), nullptr);
  EXPECT_EQ(lua_alloc(budget, a, 600, 1001), nullptr);
  EXPECT_EQ(budget.used(), 600u);
  void* b = lua_alloc(budget, nullptr, 0, 400);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(budget.used(), 1000u);
  // Over the limit (lowered while in use), shrinking still succeeds.
  budget.set_limit(100);
  a = lua_alloc(budget, a, 600, 50);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(lua_alloc(budget, nullptr, 0, 1), nullptr);
  lua_alloc(budget, a, 50, 0);
  lua_alloc(budget, b, 400, 0);
  EXPECT_EQ(budget.used(), 0u);
}

#if defined(__SANITIZE_ADDRESS__)
// Pooled blocks are poisoned while free, so the address sanitizer still sees a script
// state's use of freed memory.
TEST(ModuleMemoryDeathTest, FreedPooledBlocksArePoisoned) {
  LuaMemoryBudget budget(1u << 20);
  auto* block = static_cast<volatile unsigned char*>(lua_alloc(budget, nullptr, 0, 40));
  block[0] = 1;
  lua_alloc(budget, const_cast<unsigned char*>(block), 40, 0);
  EXPECT_DEATH(block[0] = 2, "use-after-poison");
  auto* grown = static_cast<volatile unsigned char*>(lua_alloc(budget, nullptr, 0, 20));
  EXPECT_DEATH(grown[20] = 2, "use-after-poison");  // past the size asked for, inside its class
  lua_alloc(budget, const_cast<unsigned char*>(grown), 20, 0);
}
#endif

// Random allocations, resizes and frees over many slabs, checked against what each block
// must still hold. NALVO_MEMORY_STEPS raises the number of steps for a longer run by hand.
TEST(ModuleMemory, RandomTrafficKeepsEveryBlockIntact) {
  std::size_t steps = 20000;
  if (const char* env = std::getenv("NALVO_MEMORY_STEPS")) steps = std::strtoull(env, nullptr, 10);
  LuaMemoryBudget budget(std::size_t{1} << 32);
  std::mt19937 random(7);
  std::vector<Block> live;
  std::size_t expected_used = 0;
  auto random_size = [&] {
    const std::uint32_t pick = random() % 100;
    if (pick < 80) return std::size_t{1} + random() % 120;
    if (pick < 97) return std::size_t{121} + random() % 800;
    return std::size_t{1000} + random() % 70000;
  };
  for (std::size_t step = 0; step < steps; ++step) {
    const std::uint32_t action = random() % 10;
    if (live.empty() || action < 4) {
      Block b{nullptr, random_size(), static_cast<unsigned char>(step)};
      b.pooled = b.size <= largest_pooled_size;
      b.data = static_cast<unsigned char*>(lua_alloc(budget, nullptr, 0, b.size));
      ASSERT_NE(b.data, nullptr);
      fill(b);
      expected_used += b.size;
      live.push_back(b);
    } else if (action < 7) {
      Block& b = live[random() % live.size()];
      ASSERT_TRUE(intact(b, b.size)) << "step " << step;
      const std::size_t new_size = random_size();
      void* resized = lua_alloc(budget, b.data, b.size, new_size);
      ASSERT_NE(resized, nullptr);
      if (new_size <= b.size && b.pooled) {
        ASSERT_EQ(resized, b.data);
      }
      b.pooled = b.pooled && new_size <= largest_pooled_size;
      b.data = static_cast<unsigned char*>(resized);
      ASSERT_TRUE(intact(b, std::min(b.size, new_size))) << "step " << step;
      expected_used = expected_used - b.size + new_size;
      b.size = new_size;
      fill(b);
    } else {
      const std::size_t index = random() % live.size();
      ASSERT_TRUE(intact(live[index], live[index].size)) << "step " << step;
      lua_alloc(budget, live[index].data, live[index].size, 0);
      expected_used -= live[index].size;
      live[index] = live.back();
      live.pop_back();
    }
    ASSERT_EQ(budget.used(), expected_used);
  }
  for (const Block& b : live) {
    ASSERT_TRUE(intact(b, b.size));
    lua_alloc(budget, b.data, b.size, 0);
  }
  EXPECT_EQ(budget.used(), 0u);
}

// A full collection visits every object of a state, and Lua collects in full whenever an
// allocation is refused: the objects are counted and bounded, so a state cannot grow one
// that takes long. A refused object is an ordinary memory error, and the room comes back as
// objects are freed.
TEST(ModuleMemory, ObjectsAreCountedAndBounded) {
  LuaMemoryBudget budget(1u << 30);
  budget.set_object_limit(2000);
  lua_State* L = lua_newstate(LuaMemoryBudget::allocate, &budget);
  ASSERT_NE(L, nullptr);
  luaL_openlibs(L);
  const std::size_t at_start = budget.objects();
  EXPECT_GT(at_start, 0u);
  const int status = luaL_loadstring(L, "T = {} for i = 1, 100000 do T[i] = {} end") == LUA_OK
                         ? lua_pcall(L, 0, 0, 0)
                         : LUA_ERRSYNTAX;
  EXPECT_EQ(status, LUA_ERRMEM) << lua_tostring(L, -1);
  lua_pop(L, 1);
  EXPECT_EQ(budget.objects(), 2000u);
  EXPECT_LT(budget.used(), std::size_t{1} << 20) << "the limit of bytes was not what stopped it";
  lua_pushnil(L);
  lua_setglobal(L, "T");
  lua_gc(L, LUA_GCCOLLECT);
  EXPECT_LE(budget.objects(), at_start + 16);
  EXPECT_EQ(luaL_dostring(L, "T = {} for i = 1, 1000 do T[i] = {} end"), LUA_OK);
  lua_close(L);
}

}  // namespace
}  // namespace nalvo::test
