#include "workspace_files.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace nalvo::workspace_detail {

namespace fs = std::filesystem;

fs::path absolute_normalized(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  return absolute.lexically_normal();
}

const std::string& workspace_process_token() {
  static const std::string token =
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  return token;
}

std::string read_text_file(const fs::path& path) { return read_index_text(path).text; }

IndexText read_index_text(const fs::path& path) {
  IndexText result;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code error;
    const bool exists = fs::exists(path, error);
    // A file that is there (or whose presence cannot even be checked) but does not open is
    // not the same as no file.
    result.unreadable = exists || (error && error != std::errc::no_such_file_or_directory);
    return result;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    result.unreadable = true;
    return result;
  }
  result.text = std::move(buffer).str();
  if (result.text.empty()) {
    // rdbuf() of a directory or an unreadable stream yields nothing; only a genuinely empty
    // regular file reads as empty.
    std::error_code error;
    if (!fs::is_regular_file(path, error)) result.unreadable = true;
  }
  return result;
}

std::string read_index_text_for_update(const fs::path& path) {
  IndexText read = read_index_text(path);
  if (read.unreadable) throw std::runtime_error("could not read workspace file: " + path.string());
  return std::move(read.text);
}

std::optional<std::vector<std::uint8_t>> read_binary_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  in.seekg(0);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  if (size > 0) in.read(reinterpret_cast<char*>(bytes.data()), size);
  if (!in) return std::nullopt;
  return bytes;
}

void write_text_file_atomically(const fs::path& path, const std::string& text) {
  std::error_code error;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), error);
    if (error) throw std::runtime_error("could not create workspace folder: " + error.message());
  }
  // Unique per write: two writers in one process (or two processes) never share a temporary
  // file, so no mix of two texts can be renamed into place.
  static std::atomic<std::uint64_t> counter{0};
  const fs::path temporary =
      path.string() + ".tmp." + std::to_string(::getpid()) + "." +
      std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + "." + std::to_string(++counter);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("could not write workspace file: " + temporary.string());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) {
      out.close();
      fs::remove(temporary, error);
      throw std::runtime_error("could not write workspace file: " + temporary.string());
    }
  }
  // The data reaches the disk before the rename makes it the index, so a crash right after
  // the rename cannot leave an empty index behind.
  if (FILE* file = std::fopen(temporary.c_str(), "rb")) {
    ::fsync(fileno(file));
    std::fclose(file);
  }
  fs::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    fs::remove(path, ignored);
    error.clear();
    fs::rename(temporary, path, error);
    if (error) {
      fs::remove(temporary, ignored);
      throw std::runtime_error("could not install workspace file: " + error.message());
    }
  }
}

std::string now_milliseconds_text() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count() / 1000);
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace nalvo::workspace_detail
