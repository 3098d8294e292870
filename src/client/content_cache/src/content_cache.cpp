/*
 * Maps content keys to files under one root directory and keeps those files verified and within a
 * byte budget. A key is reduced to the digest it names; put hashes the bytes before writing them
 * and get hashes what it has read, so a damaged file becomes a miss. The janitor depends on traces
 * left by the others: the write time that get renews, the temporary names used while writing, and
 * the stamp file that marks the directory's format. put only counts new objects; the caller asks
 * should_run_janitor_after_put and then calls run_janitor itself.
 */
#include "nalvo/client/content_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "nalvo/content/content_key.h"

namespace nalvo::runtime {
namespace {

namespace fs = std::filesystem;

// Compared with the stamp on disk by the janitor. Changing this text makes existing caches count
// as another format, and they are wiped.
constexpr std::string_view kStampText = "vesk-content-cache-1\n";
constexpr const char* kStampName = ".format";

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Shared by all threads of the process, so two writes never get the same number, even within one
// thread.
std::atomic<std::uint64_t> temporary_counter{0};

// Uses the overload with an error code, so a path that cannot be examined counts as missing
// instead of throwing.
bool names_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool write_binary_file_atomically_noexcept(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // The temporary file lies beside its target, so the rename stays within one directory. The
  // ".tmp." in its name is what the janitor looks for; the two must be changed together.
  const fs::path temporary =
      path.string() + ".tmp." + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + "." +
      std::to_string(temporary_counter.fetch_add(1));
  std::error_code error;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check because buffered bytes may be written only now, and a full disk
    // would otherwise go unnoticed.
    out.close();
    if (!out) {
      fs::remove(temporary, error);
      return false;
    }
  }
  fs::rename(temporary, path, error);
  if (error) {
    fs::remove(temporary, error);
    // A failed rename still counts as success if the object is there, for example stored by
    // another writer in the meantime. Both had to match the same digest, so either file will do.
    return names_regular_file(path);
  }
  return true;
}

void write_stamp(const fs::path& root) {
  std::ofstream out(root / kStampName, std::ios::binary | std::ios::trunc);
  out.write(kStampText.data(), static_cast<std::streamsize>(kStampText.size()));
}

}  // namespace

VeskClientContentCache::VeskClientContentCache(Config config) : config_(std::move(config)) {
  if (config_.budget_bytes == 0) config_.budget_bytes = kDefaultBudgetBytes;
  if (config_.janitor_interval == 0) config_.janitor_interval = kDefaultJanitorInterval;
}

bool VeskClientContentCache::enabled_for_value(const char* value) {
  if (value == nullptr) return true;
  const std::string_view v(value);
  return v != "0" && v != "false" && v != "FALSE";
}

bool VeskClientContentCache::enabled_in_environment() { return enabled_for_value(std::getenv("VESK_CONTENT_CACHE")); }

fs::path VeskClientContentCache::root_from_environment() {
  // A variable that is set but empty counts as unset, here and below. This directory is used as
  // given, while the fallbacks add subfolders of their own.
  if (const char* dir = std::getenv("VESK_CONTENT_CACHE_DIR"); dir != nullptr && *dir != '\0') return fs::path(dir);
  // The user's cache folder: XDG_CACHE_HOME, else ~/.cache.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') {
    return fs::path(xdg) / "Vesk" / "content";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".cache" / "Vesk" / "content";
  }
  std::error_code error;
  fs::path temporary = fs::temp_directory_path(error);
  if (error) temporary = "/tmp";
  return temporary / "VeskContentCache" / "content";
}

std::uint64_t VeskClientContentCache::budget_for_value(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultBudgetBytes;
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it, so an old ERANGE would otherwise reject a
  // good value.
  errno = 0;
  const unsigned long long parsed = std::strtoull(value, &end, 10);
  // Text after the number makes the whole value invalid: "4096k" stops at the k and gives the
  // default, not 4096.
  if (end == value || *end != '\0' || parsed == 0 || errno == ERANGE) return kDefaultBudgetBytes;
  return parsed;
}

std::uint64_t VeskClientContentCache::budget_from_environment() {
  return budget_for_value(std::getenv("VESK_CONTENT_CACHE_BUDGET"));
}

VeskClientContentCache* VeskClientContentCache::shared_instance() {
  // Initialised once, even when several threads make the first call together. The object is never
  // deleted, so the pointer stays valid until the process ends.
  static VeskClientContentCache* const instance = []() -> VeskClientContentCache* {
    if (!enabled_in_environment()) return nullptr;
    return new VeskClientContentCache(Config{root_from_environment(), budget_from_environment(), kDefaultJanitorInterval});
  }();
  return instance;
}

std::optional<std::string> VeskClientContentCache::content_key_for_url(std::string_view url) {
  std::string_view path = url;
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    const auto slash = url.find('/', scheme + 3);
    if (slash == std::string_view::npos) return std::nullopt;
    path = url.substr(slash);
  }
  // Drops the query and fragment, so parameters after the path do not change the key.
  path = path.substr(0, path.find_first_of("?#"));
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    // Empty segments are skipped, so doubled or trailing slashes make no difference.
    if (!segment.empty()) segments.push_back(segment);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  const std::size_t n = segments.size();
  // Matching works from the end of the path, so a prefix of any depth is accepted: /a/b/sha256/
  // followed by 64 digits gives the same key as without /a/b.
  if (n >= 2 && segments[n - 2] == "sha256" && is_hex(segments[n - 1], 64)) {
    return "sha256:" + lower_ascii(segments[n - 1]);
  }
  if (n >= 5 && segments[n - 5] == "drav" && segments[n - 4] == "v1" && is_hex(segments[n - 3], 32) &&
      is_hex(segments[n - 2], 64) && is_hex(segments[n - 1], 32)) {
    return "drav:v1:" + lower_ascii(segments[n - 3]) + ":" + lower_ascii(segments[n - 2]) + ":" +
           lower_ascii(segments[n - 1]);
  }
  return std::nullopt;
}

std::optional<std::string> VeskClientContentCache::digest_for_key(std::string_view key) {
  if (key.starts_with("sha256:") && is_hex(key.substr(7), 64)) return lower_ascii(key.substr(7));
  // The length 138 is 8 for the prefix, then 32, 64 and 32 digits with two colons between them.
  // That puts the colons at 40 and 105. The middle identifier is the digest of the content; the
  // outer two only tell keys apart.
  if (key.size() == 138 && key.starts_with("drav:v1:") && is_hex(key.substr(8, 32), 32) && key[40] == ':' &&
      is_hex(key.substr(41, 64), 64) && key[105] == ':' && is_hex(key.substr(106), 32)) {
    return lower_ascii(key.substr(41, 64));
  }
  return std::nullopt;
}

fs::path VeskClientContentCache::path_for_key(std::string_view key) const {
  const std::optional<std::string> digest = digest_for_key(key);
  if (!digest) return {};
  // The file name holds the whole key, so two keys with the same digest but different outer
  // identifiers get separate files. Lower-casing makes spellings that differ only in case share
  // one. The folder is the first two digits of the digest, so a digest starting with ab goes to
  // ab/.
  std::string name = lower_ascii(key);
  std::replace(name.begin(), name.end(), ':', '-');
  return config_.root / digest->substr(0, 2) / (name + ".blob");
}

bool VeskClientContentCache::contains(std::string_view key) const {
  const fs::path path = path_for_key(key);
  return !path.empty() && names_regular_file(path);
}

std::optional<std::vector<std::uint8_t>> VeskClientContentCache::get(std::string_view key) {
  const std::optional<std::string> digest = digest_for_key(key);
  if (!digest) return std::nullopt;
  const fs::path path = path_for_key(key);
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Read as a stream, so a file that changes size under us is read as it is, not as stated.
  std::vector<std::uint8_t> bytes;
  // The size is only a hint for the allocation; the bytes really read decide the result.
  bytes.reserve(static_cast<std::size_t>(size));
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  // A mismatch deletes the file, so the next put can store the object again; while the file
  // exists, put would leave it alone.
  if (sha256_hex(bytes) != *digest) {
    fs::remove(path, error);
    return std::nullopt;
  }
  // Marks the object as recently used for the janitor's ordering. A failure here is ignored, as
  // the bytes are already verified.
  fs::last_write_time(path, fs::file_time_type::clock::now(), error);
  return bytes;
}

bool VeskClientContentCache::put(std::string_view key, std::span<const std::uint8_t> bytes) {
  const std::optional<std::string> digest = digest_for_key(key);
  if (!digest || bytes.empty()) return false;
  // Hashed before anything touches the disk, so wrong bytes leave neither a folder nor a file
  // behind.
  if (sha256_hex(bytes) != *digest) return false;
  const fs::path path = path_for_key(key);
  // An object already present is reported as stored without being rewritten, and it does not add
  // to the count that triggers the janitor.
  if (names_regular_file(path)) return true;
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return false;
  if (!write_binary_file_atomically_noexcept(path, bytes)) return false;
  // Without a stamp, the next janitor run would take the directory for a foreign one and wipe the
  // object just stored.
  if (!fs::exists(config_.root / kStampName, error)) write_stamp(config_.root);
  new_objects_.fetch_add(1);
  return true;
}

void VeskClientContentCache::remove(std::string_view key) {
  const fs::path path = path_for_key(key);
  if (path.empty()) return;
  std::error_code error;
  fs::remove(path, error);
}

bool VeskClientContentCache::should_run_janitor_after_put() {
  std::uint64_t current = new_objects_.load();
  while (current >= config_.janitor_interval) {
    // Subtracts one interval instead of resetting to zero, so objects stored in the meantime still
    // count: with interval 64 and a count of 65, one remains. If two threads see 64, one swap
    // succeeds; the other reloads 0 and returns false.
    if (new_objects_.compare_exchange_weak(current, current - config_.janitor_interval)) return true;
  }
  return false;
}

// The caller must hold janitor_mutex_. A matching stamp leaves everything alone, a missing or
// empty root just gets a stamp, and what remains is wiped and stamped anew. The wipe takes
// whatever lies under the root, so the root must belong to this cache alone.
void VeskClientContentCache::ensure_format_stamp_locked() {
  const fs::path& root = config_.root;
  const fs::path stamp = root / kStampName;
  std::error_code error;
  if (fs::is_regular_file(stamp, error)) {
    std::ifstream in(stamp, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stamp is also accepted without its final newline.
    if (text == kStampText || text == kStampText.substr(0, kStampText.size() - 1)) return;
  } else {
    error.clear();
    const bool exists = fs::exists(root, error);
    if (error || !exists) {
      fs::create_directories(root, error);
      write_stamp(root);
      return;
    }
    const bool empty = fs::is_empty(root, error);
    if (!error && empty) {
      write_stamp(root);
      return;
    }
  }
  // A directory of another format, or one without a stamp: wipe it.
  error.clear();
  // Only the entries are removed, not the root itself. One that cannot be deleted is passed over,
  // because its error is kept apart from the iterator's.
  for (fs::directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  error.clear();
  fs::create_directories(root, error);
  write_stamp(root);
}

void VeskClientContentCache::run_janitor() {
  // Keeps two runs in this process from counting and evicting the same files at once. Readers and
  // writers do not wait for it.
  std::lock_guard guard(janitor_mutex_);
  const fs::path& root = config_.root;
  std::error_code error;
  if (!fs::exists(root, error)) {
    ensure_format_stamp_locked();
    return;
  }
  ensure_format_stamp_locked();
  // Temporary files younger than an hour may belong to a write still in progress, so only older
  // ones are removed as leftovers.
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(3600);

  struct Entry {
    fs::path path;
    std::uint64_t size = 0;
    fs::file_time_type write_time;
  };
  std::vector<Entry> entries;
  std::uint64_t total = 0;
  error.clear();
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    std::error_code e;
    if (!fs::is_regular_file(it->path(), e) || e) continue;
    const std::string name = it->path().filename().string();
    if (name == kStampName) continue;
    const fs::file_time_type write_time = fs::last_write_time(it->path(), e);
    if (e) continue;
    if (name.find(".tmp.") != std::string::npos) {
      if (write_time < cutoff) fs::remove(it->path(), e);
      // Temporary files are never counted towards the total, whether removed or not.
      continue;
    }
    const std::uintmax_t size = fs::file_size(it->path(), e);
    if (e) continue;
    entries.push_back({it->path(), size, write_time});
    total += size;
  }
  if (total <= config_.budget_bytes) return;
  // Oldest write time first, and since get renews that time, this is the order of last use.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.write_time < b.write_time; });
  for (const Entry& entry : entries) {
    if (total <= config_.budget_bytes) break;
    std::error_code e;
    // The total falls only when a file was really removed, so a failed removal moves on to the
    // next oldest. With a budget of 100 and sizes 60, 50 and 30 from oldest to newest, the total
    // is 140; removing the 60 leaves 80 and the loop stops.
    if (fs::remove(entry.path, e) && !e) total = entry.size >= total ? 0 : total - entry.size;
  }
}

}  // namespace nalvo::runtime
