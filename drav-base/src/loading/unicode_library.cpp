/*
 * Binds functions of the ICU common library at run time. unicode_library() asks g_library for the
 * function table, which load fills after opening the library, and turns a failed load into an
 * exception. Pure ASCII text can be lowered by ascii_lower_case, which does not touch the library.
 */
#include "drav_base/loading/unicode_library.h"

#include <unicode/uversion.h>

#include <stdexcept>
#include <string>

#include "drav_base/loading/library_symbols.h"

namespace drav_base::loading {

namespace {

// The library of the version the headers describe, and its functions under the versioned names
// the headers give them.
constexpr const char* kLibrary = "libicuuc.so." DRAV_LOADING_TEXT(U_ICU_VERSION_MAJOR_NUM);

// No single find is checked here; complete gives the verdict on the whole table, so it must come
// after the last find.
bool load(UnicodeLibrary& loaded, std::string& failure) {
  LibrarySymbols library;
  const std::string what = "the Unicode library " + std::string(kLibrary);
  if (!library.open(kLibrary, what.c_str(), failure)) return false;
  library.find(loaded.str_from_utf8_with_sub, DRAV_LOADING_TEXT(u_strFromUTF8WithSub));
  library.find(loaded.str_to_lower, DRAV_LOADING_TEXT(u_strToLower));
  library.find(loaded.str_to_utf8, DRAV_LOADING_TEXT(u_strToUTF8));
  library.find(loaded.casemap_open, DRAV_LOADING_TEXT(ucasemap_open));
  library.find(loaded.casemap_close, DRAV_LOADING_TEXT(ucasemap_close));
  library.find(loaded.casemap_utf8_to_lower, DRAV_LOADING_TEXT(ucasemap_utf8ToLower));
  return library.complete(failure);
}

LoadedOnce<UnicodeLibrary> g_library;

}  // namespace

const UnicodeLibrary& unicode_library() {
  std::string failure;
  const UnicodeLibrary* library = g_library.get(load, failure);
  if (!library) throw std::runtime_error(failure);
  return *library;
}

// Gives nullopt at the first byte of 0x80 or above, since the mapping works on single bytes:
// "README" becomes "readme", while the UTF-8 bytes C3 89 are refused.
std::optional<std::string> ascii_lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace drav_base::loading
