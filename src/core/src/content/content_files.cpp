/*
 * Reads and writes blob files, whole or by range, and checks the form of "sha256:" keys. A write
 * fills a uniquely named temporary file and then renames it to its final name, so readers do not
 * meet a half-written blob under that name. The writer reports failure by throwing, while the
 * readers return nullopt.
 */
#include "nalvo/content/content_files.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace nalvo {
namespace {

std::atomic<std::uint64_t> next_temporary_id{1};

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The process id keeps writers of different processes apart; the thread hash and the
// counter keep the threads and calls of one process apart.
std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
  const std::uint64_t id = next_temporary_id.fetch_add(1);
  return path.string() + ".tmp." + std::to_string(::getpid()) + "." +
         std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + "." + std::to_string(id);
}

}  // namespace

// Accepts exactly 71 characters, the 7 of the prefix and 64 hex digits. The digits are returned in
// the case they came in, so an upper-case key yields a different string from its lower-case twin.
std::optional<std::string> digest_from_key(std::string_view key) {
  constexpr std::string_view prefix = "sha256:";
  if (key.size() != prefix.size() + 64 || key.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view digits = key.substr(prefix.size());
  for (const char c : digits) {
    if (!is_hex_digit(c)) return std::nullopt;
  }
  return std::string(digits);
}

void write_binary_file_atomically(const std::filesystem::path& path, ByteSpan bytes) {
  std::error_code error;
  // A directory that already exists is not an error here.
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) throw std::runtime_error("could not create content store directory: " + error.message());

  // The temporary name extends the target's own path, so both lie in one directory and the rename
  // need not cross file systems.
  const std::filesystem::path temporary = temporary_path_for(path);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("could not write content blob: " + temporary.string());
    if (!bytes.empty()) {
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Pushes buffered bytes out so that an error such as a full disk shows in the stream state
    // before the file gets its final name.
    out.flush();
    if (!out) {
      out.close();
      std::filesystem::remove(temporary, error);
      throw std::runtime_error("could not finish content blob: " + temporary.string());
    }
  }

  // Kept apart from the codes used below, so the final message still tells why the rename failed.
  std::error_code rename_error;
  std::filesystem::rename(temporary, path, rename_error);
  if (!rename_error) return;
  // Another writer may have installed the same content first: equal keys mean equal bytes.
  std::error_code status_error;
  const bool installed = std::filesystem::is_regular_file(path, status_error);
  std::filesystem::remove(temporary, error);
  if (installed) return;
  throw std::runtime_error("could not install content blob: " + rename_error.message());
}

std::optional<Bytes> read_binary_file(const std::filesystem::path& path) {
  // Opening at the end makes tellg return the file size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  in.seekg(0);
  Bytes bytes(static_cast<std::size_t>(size));
  if (size > 0) in.read(reinterpret_cast<char*>(bytes.data()), size);
  // A short read, as when the file shrank after its size was taken, sets the fail state and gives
  // nullopt. An empty file gives an empty value instead.
  if (!in) return std::nullopt;
  return bytes;
}

std::optional<Bytes> read_binary_file_range(const std::filesystem::path& path, std::uint64_t offset,
                                            std::uint64_t length) {
  if (path.empty()) return std::nullopt;
  const std::optional<std::uint64_t> size = file_size_if_present(path);
  // Subtracting avoids overflow in offset + length. With size 10, offset 8 and length 3, 10 - 8 =
  // 2 is less than 3, so the range is refused instead of cut short.
  if (!size || *size < offset || *size - offset < length) return std::nullopt;
  // Reached also when offset equals the file size, so an empty range at the very end is valid.
  if (length == 0) return Bytes{};
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(offset));
  Bytes bytes(static_cast<std::size_t>(length));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  if (!in) return std::nullopt;
  return bytes;
}

// An empty path counts as absent, which lets callers pass on the empty path that stands for a
// malformed key.
std::optional<std::uint64_t> file_size_if_present(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

}  // namespace nalvo
