#include "drav.h"
#include "drav_base/allocator/allocator.h"
#include "drav_base/user_dirs.h"

#include <string>

namespace {

// The library's per-user data folder; empty when there is no home directory or the text
// holds a 0 byte.
std::string find_user_directory() {
  const auto directories = drav_base::directories::library_directories();
  if (!directories) return {};
  std::string text = directories->data_dir.string();
  if (text.find('\0') != std::string::npos) return {};
  return text;
}

}  // namespace

extern "C" const char *drav_user_directory(void) {
  drav_base::allocator::settle_allocator();
  // Made once and kept for the life of the process.
  static const std::string *const directory = new std::string(find_user_directory());
  return directory->c_str();
}
