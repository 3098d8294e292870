// The content cache killed while it stores downloads: whatever a SIGKILL interrupts, no read
// ever serves damaged bytes, and the janitor keeps the stored objects within the budget. CI
// runs a few rounds; VESK_CACHE_KILL_ROUNDS raises the count for a longer run by hand.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "nalvo/client/content_cache.h"
#include "nalvo/content/content_key.h"

namespace nalvo::runtime {
namespace {

namespace fs = std::filesystem;

int rounds() {
  const char* value = std::getenv("VESK_CACHE_KILL_ROUNDS");
  const int n = value != nullptr ? std::atoi(value) : 0;
  return n > 0 ? n : 12;
}

std::vector<std::uint8_t> object(std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(64 * 1024 + random() % (512 * 1024));
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Stores objects, running the janitor as the player does, until it is killed.
[[noreturn]] void store_until_killed(const fs::path& root, std::uint64_t budget, std::uint32_t first_seed) {
  VeskClientContentCache cache({root, budget, 4});
  for (std::uint32_t seed = first_seed;; ++seed) {
    const std::vector<std::uint8_t> bytes = object(seed);
    cache.put(sha256_content_key(bytes), bytes);
    if (cache.should_run_janitor_after_put()) cache.run_janitor();
  }
}

TEST(ContentCacheKill, SigkillDuringStoresNeverServesDamagedBytes) {
  std::string pattern = (fs::temp_directory_path() / "vesk-cache-kill-XXXXXX").string();
  const fs::path root = mkdtemp(pattern.data());
  constexpr std::uint64_t budget = 3 * 1024 * 1024;
  std::mt19937 random(7);
  std::uint32_t seed = 1;
  for (int round = 0; round < rounds(); ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) store_until_killed(root, budget, seed);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 120));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    seed += 1000;

    // Every object on disk either reads back with the bytes of its key or not at all; a torn
    // file is never served.
    VeskClientContentCache cache({root, budget, 4});
    int served = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.size() < 5 || name.substr(name.size() - 5) != ".blob") continue;
      const std::string key = "sha256:" + name.substr(7, 64);
      const std::optional<std::vector<std::uint8_t>> bytes = cache.get(key);
      if (!bytes) continue;
      ++served;
      EXPECT_EQ(sha256_content_key(*bytes), key);
    }
    cache.run_janitor();
    std::uint64_t stored = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      if (entry.is_regular_file() && name.size() > 5 && name.substr(name.size() - 5) == ".blob") stored += entry.file_size();
    }
    EXPECT_LE(stored, budget) << "round " << round << ", " << served << " objects served";
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace nalvo::runtime
