#pragma once
// The files of the token store (the token map and the fallback key file): read whole, and
// replaced through an owner-only temporary file in the same directory that is synced and
// renamed over the file, so a failed or interrupted write leaves the earlier content whole.
// The caller holds the file's cross-process lock.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "drav_base/error/result.h"

namespace drav_credential::token_store {

struct ReadFailure {
  std::error_code code;
  bool opening = false;  // the file could not be opened (as opposed to read)
};

drav_base::Result<std::string, ReadFailure> read_store_file(const std::filesystem::path& path);
std::error_code replace_store_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace drav_credential::token_store
