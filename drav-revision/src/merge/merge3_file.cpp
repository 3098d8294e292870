#include "drav_revision/merge/merge3_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include "drav_base/runtime/runtime.h"
#include "drav_revision/merge/merge3.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/long_path.h"
#include "drav_storage/read/read_into_file.h"

namespace drav_revision::merge {

namespace {

namespace rt = drav_base::runtime;
using drav_base::Err;
using Read = drav_base::Result<std::string, std::error_code>;
using Verdict = drav_base::Result<bool, std::error_code>;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Opened through the folders above it, so that a file at any depth of the tree is read.
Read read_whole_file(const std::filesystem::path& path) {
  const int fd = drav_storage::local::path_open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Read(Err(last_error()));
  std::string bytes;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  }
  const std::error_code failed = n < 0 ? last_error() : std::error_code();
  ::close(fd);
  if (failed) return Read(Err(failed));
  return Read(std::move(bytes));
}

// Writes under a temporary name beside the file and renames it into place, so that a failed
// write never leaves a half-merged file. The temporary name is opened without following a
// symbolic link: a link planted there is removed and the open tried once more, so the merged
// text never lands outside the working copy, and the rename replaces whatever entry stands at
// the file's own name instead of writing through it.
std::error_code write_replacing(const std::filesystem::path& path, const std::string& bytes, bool sync = true) {
  namespace local = drav_storage::local;
  // Through the file seam, as the working tree's other writes are, so that the merged text is
  // written, synced and renamed into place in order with them. The temporary takes the name the
  // other writes of the tree give theirs, which status and stage pass over and the next write of
  // the file replaces: one left by a kill is never taken for a file of the user's.
  const std::filesystem::path temporary = drav_storage::read::temporary_path(path, ".~dravtemp");
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  std::error_code error;
  local::File opened = local::File::open(temporary, kFlags, 0666, error);
  if (error == std::errc::too_many_symbolic_link_levels) {
    if ((error = local::remove_file(temporary))) return error;
    opened = local::File::open(temporary, kFlags, 0666, error);
  }
  if (error) return error;
  // The merged file keeps the permissions of the file it replaces.
  if (struct stat existing {}; drav_storage::local::path_status(path.c_str(), &existing, true) == 0 && ::fchmod(opened.fd(), existing.st_mode & 07777) != 0)
    error = last_error();
  if (!error) error = opened.write_all(bytes.data(), bytes.size());
  if (!error && sync) error = opened.sync();
  if (const std::error_code closed = opened.close(); closed && !error) error = closed;
  if (!error) error = local::rename_path(temporary, path);
  if (error) (void)local::remove_file(temporary);
  return error;
}

// The three reads run at once on the blocking pool and are awaited in the order base, mine,
// theirs; the first failure in that order is the result.
rt::Task<drav_base::Result<std::array<std::string, 3>, std::error_code>> read_three(std::filesystem::path base,
                                                                                    std::filesystem::path mine,
                                                                                    std::filesystem::path theirs) {
  using Out = drav_base::Result<std::array<std::string, 3>, std::error_code>;
  auto base_read = rt::spawn_blocking([base] { return read_whole_file(base); });
  auto mine_read = rt::spawn_blocking([mine] { return read_whole_file(mine); });
  auto theirs_read = rt::spawn_blocking([theirs] { return read_whole_file(theirs); });
  std::array<std::optional<Read>, 3> reads;
  try {
    reads[0].emplace(co_await std::move(base_read));
  } catch (...) {
  }
  try {
    reads[1].emplace(co_await std::move(mine_read));
  } catch (...) {
  }
  try {
    reads[2].emplace(co_await std::move(theirs_read));
  } catch (...) {
  }
  std::array<std::string, 3> texts;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!reads[i]) co_return Out(Err(std::make_error_code(std::errc::io_error)));
    if (!reads[i]->ok()) co_return Out(Err(reads[i]->error()));
    texts[i] = std::move(reads[i]->value());
  }
  co_return Out(std::move(texts));
}

bool all_utf8(const std::array<std::string, 3>& texts) {
  for (const std::string& text : texts)
    if (!util::encoding::is_valid_utf8(text)) return false;
  return true;
}

}  // namespace

rt::Task<Verdict> merge3_text_by_pathbuf(std::filesystem::path base, std::filesystem::path mine,
                                         std::filesystem::path theirs) {
  auto reading = read_three(std::move(base), std::move(mine), std::move(theirs));
  auto texts = co_await std::move(reading);
  if (!texts.ok()) co_return Verdict(Err(texts.error()));
  if (!all_utf8(texts.value())) co_return Verdict(true);
  const auto& [b, m, t] = texts.value();
  co_return Verdict(merge3_text(b, m, t).conflicted());
}

std::optional<Merge3Text> merge3_text_if_utf8(std::string_view base, std::string_view mine, std::string_view theirs) {
  for (std::string_view text : {base, mine, theirs})
    if (!util::encoding::is_valid_utf8(text)) return std::nullopt;
  return merge3_text(base, mine, theirs);
}

rt::Task<std::error_code> write_merged_text(Merge3Target target, std::string text, bool sync) {
  auto destination = util::path::to_checked_absolute_path(target.path, target.root);
  if (!destination.ok()) co_return std::make_error_code(std::errc::invalid_argument);
  std::filesystem::path file = destination.value();
  auto writing = rt::spawn_blocking([file, text = std::move(text), sync] { return write_replacing(file, text, sync); });
  try {
    co_return co_await std::move(writing);
  } catch (...) {
  }
  co_return std::make_error_code(std::errc::io_error);
}

rt::Task<Verdict> merge3_text_by_path(std::filesystem::path base, std::filesystem::path mine,
                                      std::filesystem::path theirs, std::optional<Merge3Target> target) {
  auto reading = read_three(std::move(base), std::move(mine), std::move(theirs));
  auto texts = co_await std::move(reading);
  if (!texts.ok()) co_return Verdict(Err(texts.error()));
  if (!all_utf8(texts.value())) co_return Verdict(true);
  const auto& [b, m, t] = texts.value();
  Merge3Text merged = merge3_text(b, m, t);
  if (target) {
    auto destination = util::path::to_checked_absolute_path(target->path, target->root);
    if (!destination.ok()) co_return Verdict(Err(std::make_error_code(std::errc::invalid_argument)));
    std::filesystem::path file = destination.value();
    auto writing = rt::spawn_blocking(
        [file, text = std::move(merged.text), sync = target->sync] { return write_replacing(file, text, sync); });
    std::error_code written;
    try {
      written = co_await std::move(writing);
    } catch (...) {
      written = std::make_error_code(std::errc::io_error);
    }
    if (written) co_return Verdict(Err(written));
  }
  co_return Verdict(merged.conflicted());
}

}  // namespace drav_revision::merge
