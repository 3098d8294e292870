#pragma once

// Content downloaded from the online service, kept on local disk one file per content key so
// that a later request, in this run or a later one, gets the same bytes without the network.
// Keys are "sha256:" and 64 hexadecimal digits, or "drav:v1:" and three hexadecimal
// identifiers; each names a SHA-256 digest, and an object is stored only when its bytes have
// that digest and is verified against it again on every read. A janitor keeps the summed size
// within a byte budget, evicting the least recently written or read objects first.
//
// No operation reports an input or output error: failures become none, false or a skipped
// entry. get, put, contains and remove take no lock and may run on any thread, also while the
// janitor runs: objects appear only by renaming a complete temporary file.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nalvo::runtime {

class VeskClientContentCache {
 public:
  struct Config {
    std::filesystem::path root;
    std::uint64_t budget_bytes = 0;      // 0 stands for 4 GiB
    std::uint64_t janitor_interval = 0;  // newly stored objects between janitor runs; 0 stands for 64
  };

  static constexpr std::uint64_t kDefaultBudgetBytes = 4294967296ull;
  static constexpr std::uint64_t kDefaultJanitorInterval = 64;

  explicit VeskClientContentCache(Config config);
  VeskClientContentCache(const VeskClientContentCache&) = delete;
  VeskClientContentCache& operator=(const VeskClientContentCache&) = delete;

  // False for exactly "0", "false" or "FALSE"; true otherwise, null and empty included.
  static bool enabled_for_value(const char* value);
  static bool enabled_in_environment();
  // VESK_CONTENT_CACHE_DIR, else the user's cache folder, else the temporary folder.
  static std::filesystem::path root_from_environment();
  // Decimal bytes; anything else, 0 included, gives 4 GiB.
  static std::uint64_t budget_for_value(const char* value);
  static std::uint64_t budget_from_environment();
  // The process-wide cache, or null when VESK_CONTENT_CACHE turns it off. The environment is
  // read at the first call only.
  static VeskClientContentCache* shared_instance();
  // The content key a service content URL names in its path, if any.
  static std::optional<std::string> content_key_for_url(std::string_view url);
  // The 64-digit lower-case digest a key names, if it is a cacheable key.
  static std::optional<std::string> digest_for_key(std::string_view key);

  std::filesystem::path path_for_key(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::optional<std::vector<std::uint8_t>> get(std::string_view key);
  bool put(std::string_view key, std::span<const std::uint8_t> bytes);
  void remove(std::string_view key);
  bool should_run_janitor_after_put();
  void run_janitor();

  const Config& config() const { return config_; }

 private:
  void ensure_format_stamp_locked();

  Config config_;
  std::atomic<std::uint64_t> new_objects_{0};
  std::mutex janitor_mutex_;
};

}  // namespace nalvo::runtime
