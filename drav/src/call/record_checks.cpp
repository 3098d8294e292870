#include "call/record_checks.h"

#include "call/repository_call.h"
#include "drav_base/error/kinds.h"
#include "drav_base/log/log.h"
#include "drav_base/types/hash.h"
#include "drav_revision/interface/error_event.h"
#include "drav_revision/interface/values.h"
#include "drav_revision/util/encoding/display_text.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <string_view>

namespace drav::calls {

namespace {

namespace kinds = drav_base::error;
using drav_revision::interface::base_kind_code;
using drav_revision::interface::string_view;

// A base kind as its error event shows it.
template <class Kind>
CallRefusal refusal(const Kind &kind) {
  return CallRefusal{base_kind_code<Kind>(), kind.message()};
}

// A failure of no base kind: the text alone, as an internal error.
CallRefusal internal(std::string text) { return CallRefusal{-1, std::move(text)}; }

void append(std::string &out, std::string_view part) { out += part; }
void append(std::string &out, std::uint64_t number) { out += std::to_string(number); }

template <class... Parts>
std::string text_of(const Parts &...parts) {
  std::string out;
  (append(out, parts), ...);
  return out;
}

CallRefusal invalid_arguments(std::string reason) { return refusal(kinds::InvalidArguments{std::move(reason)}); }

std::uint64_t count_of(const auto &array) { return array.ptr == nullptr ? 0 : array.len; }

// Each value read under its format, up to `count`; Binary values name files and are read by
// the operation itself.
Check check_metadata_values(const DravStringArray &values, const DravMetadataTypeArray &formats,
                            std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto text = string_view(values.ptr[i]);
    switch (formats.ptr[i]) {
      case DRAV_METADATA_TYPE_BINARY:
      case DRAV_METADATA_TYPE_STRING:
        break;
      case DRAV_METADATA_TYPE_NUMERIC:
        if (!decode_numeric(text)) {
          return invalid_arguments(text_of("invalid metadata value '", text, "': invalid numeric value"));
        }
        break;
      default:
        return invalid_arguments(
            text_of("invalid metadata value '", text, "': unknown metadata format ", std::uint64_t{formats.ptr[i]}));
    }
  }
  return std::nullopt;
}

// Keys of a metadata set: encoding, then emptiness, then the keys no caller may set.
template <std::size_t N>
Check check_metadata_keys(const DravStringArray &keys, std::uint64_t count,
                          const std::array<std::string_view, N> &refused, std::string_view refusal_prefix) {
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto key = string_view(keys.ptr[i]);
    if (!drav_revision::util::encoding::is_valid_utf8(key)) return internal("invalid key encoding");
    if (key.empty()) return internal("metadata key cannot be empty");
    if (std::find(refused.begin(), refused.end(), key) != refused.end()) {
      return internal(text_of(refusal_prefix, key, "'"));
    }
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 9> branch_built_in_keys = {
    "id", "name", "stack", "parent", "creator", "created", "protect", "category", "branch-point"};
constexpr std::array<std::string_view, 8> branch_read_only_keys = {
    "id", "name", "stack", "parent", "creator", "created", "category", "branch-point"};
constexpr std::array<std::string_view, 6> repository_built_in_keys = {
    "name", "creator", "created", "description", "default-branch", "default-branch-name"};
constexpr std::array<std::string_view, 5> repository_read_only_keys = {
    "name", "creator", "created", "default-branch", "default-branch-name"};

// The layout of sources, dependencies and tags shared by dependency add and remove.
template <class Args>
Check check_dependency_layout(const Args &args) {
  const std::uint64_t paths = count_of(args.paths);
  const std::uint64_t dependencies = count_of(args.dependencies);
  const std::uint64_t tags = count_of(args.tags);
  const std::uint64_t dep_counts = count_of(args.dep_counts);
  const std::uint64_t tag_counts = count_of(args.tag_counts);
  if (dep_counts == 0) {
    if (tag_counts != 0) return internal("tag_counts cannot be populated when dep_counts is empty");
  } else {
    if (dep_counts != paths) {
      return internal(text_of("dep_counts length (", dep_counts, ") must match paths length (", paths, ")"));
    }
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < dep_counts; ++i) sum += args.dep_counts.ptr[i];
    if (sum != dependencies) {
      return internal(text_of("dep_counts sum (", sum, ") must match dependencies length (", dependencies, ")"));
    }
  }
  if (tag_counts != 0) {
    if (tag_counts != dependencies) {
      return internal(
          text_of("tag_counts length (", tag_counts, ") must match dependencies length (", dependencies, ")"));
    }
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < tag_counts; ++i) sum += args.tag_counts.ptr[i];
    if (sum != tags) return internal(text_of("tag_counts sum (", sum, ") must match tags length (", tags, ")"));
  }
  return std::nullopt;
}

// An address naming a revision to read: one that does not parse names no revision.
Check check_revision_address(const DravString &text) {
  const auto address = string_view(text);
  if (!address.empty() && !drav_base::Address::from_str(address)) {
    return refusal(kinds::RevisionNotFound{std::string(address)});
  }
  return std::nullopt;
}

// A call on a storage handle: the handle, then the call's own flags.
Check check_handle_call(const DravStore &handle, const drav_globals_t &globals) {
  if (handle.handle_id == 0) return internal("storage handle is unknown or has been closed");
  if (globals.local != 0 && globals.remote != 0) {
    return internal(
        "per-call `globals.local=1` with `globals.remote=1` is not allowed; the call cannot be both local-only "
        "and remote-only");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> decode_numeric(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Check check_record(const DravBranchCreateArgs &args, const drav_globals_t &) {
  const auto name = string_view(args.branch);
  bool names_an_id = false;
  if (name.size() == 32) {
    auto id = drav_base::Context::from_str(name);
    names_an_id = id && !id.value().is_zero();
  }
  if (name.empty() || name.size() > 1000 || names_an_id) return internal("Invalid name");
  return std::nullopt;
}

Check check_record(const DravBranchMetadataClearArgs &args, const drav_globals_t &) {
  for (std::uint64_t i = 0; i < count_of(args.keys); ++i) {
    const auto key = string_view(args.keys.ptr[i]);
    if (std::find(branch_built_in_keys.begin(), branch_built_in_keys.end(), key) != branch_built_in_keys.end()) {
      return internal(text_of("cannot clear built-in key '", key, "'"));
    }
  }
  return std::nullopt;
}

Check check_record(const DravBranchMetadataSetArgs &args, const drav_globals_t &) {
  // Entries pair up by index; the shortest array decides how many there are.
  const std::uint64_t count = std::min({count_of(args.keys), count_of(args.values), count_of(args.formats)});
  if (auto bad = check_metadata_keys(args.keys, count, branch_read_only_keys, "cannot set read-only key '")) {
    return bad;
  }
  return check_metadata_values(args.values, args.formats, count);
}

Check check_record(const DravFileDumpArgs &args, const drav_globals_t &) {
  const auto address = string_view(args.address);
  if (!address.empty() && !drav_base::Address::from_str(address)) return internal("invalid address for dump");
  return std::nullopt;
}

Check check_record(const DravFileHashArgs &args, const drav_globals_t &) {
  // Each path is read from disk as given: relative paths from the current directory.
  for (std::uint64_t i = 0; i < count_of(args.paths); ++i) {
    const std::filesystem::path path(std::string(string_view(args.paths.ptr[i])));
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(status)) {
      return invalid_arguments("path does not exist or is not accessible");
    }
    if (!std::filesystem::is_regular_file(status)) return invalid_arguments("path is not a file");
  }
  return std::nullopt;
}

Check check_record(const DravFileHistoryArgs &args, const drav_globals_t &) {
  if (args.revision.len != 0 && args.branch.len != 0) return internal("Invalid options");
  return std::nullopt;
}

Check check_record(const DravFileMetadataSetArgs &args, const drav_globals_t &) {
  const std::uint64_t keys = count_of(args.keys);
  const std::uint64_t values = count_of(args.values);
  const std::uint64_t formats = count_of(args.formats);
  if (auto bad = check_metadata_values(args.values, args.formats, std::min(values, formats))) return bad;
  // One count per path, and the counts cover every entry exactly.
  const std::uint64_t paths = count_of(args.paths);
  const std::uint64_t entries = count_of(args.entries);
  if (entries != paths) {
    return invalid_arguments(text_of("entries length (", entries, ") must match paths length (", paths, ")"));
  }
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < entries; ++i) sum += args.entries.ptr[i];
  if (sum != keys || sum != values || sum != formats) {
    return invalid_arguments(text_of("entries sum (", sum, ") must match the number of keys (", keys, "), values (", values, ") and formats (", formats, ")"));
  }
  return std::nullopt;
}

Check check_record(const DravFileObliterateArgs &args, const drav_globals_t &) {
  return check_revision_address(args.address);
}

// An empty branch is refused by the operation itself, as BranchNotFound with its own code.
Check check_record(const DravFileResetToLastMergedArgs &, const drav_globals_t &) { return std::nullopt; }

Check check_record(const DravFileWriteArgs &args, const drav_globals_t &) {
  return check_revision_address(args.address);
}

Check check_record(const DravFileDependencyAddArgs &args, const drav_globals_t &) {
  return check_dependency_layout(args);
}

Check check_record(const DravFileDependencyRemoveArgs &args, const drav_globals_t &) {
  return check_dependency_layout(args);
}

Check check_record(const DravRepositoryCloneArgs &args, const drav_globals_t &) {
  if (args.virtually != 0) {
    constexpr std::string_view text = "Virtual repositories not yet supported on this platform";
    DRAV_LOG_ERROR("drav::repository::clone", text);
    return refusal(kinds::NotSupported{std::string(text)});
  }
  return std::nullopt;
}

Check check_record(const DravRepositoryConfigGetArgs &args, const drav_globals_t &) {
  const auto key = string_view(args.key);
  if (key != "remote_url" && key != "identity") return internal("Invalid repository path");
  return std::nullopt;
}

Check check_record(const DravRepositoryMetadataClearArgs &args, const drav_globals_t &) {
  return check_metadata_keys(args.keys, count_of(args.keys), repository_built_in_keys,
                             "cannot clear built-in key '");
}

Check check_record(const DravRepositoryMetadataSetArgs &args, const drav_globals_t &) {
  const std::uint64_t keys = count_of(args.keys);
  const std::uint64_t values = count_of(args.values);
  const std::uint64_t formats = count_of(args.formats);
  if (values < keys || formats < keys) {
    return invalid_arguments(
        text_of("values (", values, ") and formats (", formats, ") must hold one element per key (", keys, ")"));
  }
  if (auto bad = check_metadata_keys(args.keys, keys, repository_read_only_keys, "cannot set read-only key '")) {
    return bad;
  }
  return check_metadata_values(args.values, args.formats, keys);
}

Check check_record(const DravRepositoryStoreImmutableQueryArgs &args, const drav_globals_t &) {
  if (!drav_base::Address::from_str(string_view(args.address))) return internal("Invalid address");
  return std::nullopt;
}

Check check_record(const DravRevisionFindArgs &args, const drav_globals_t &) {
  if (args.key.len == 0 && args.number == 0) {
    DRAV_LOG_WARN("drav::revision", "Nothing to find - specify metadata or revision number");
    return internal("no revision specified");
  }
  return std::nullopt;
}

Check check_record(const DravRevisionHistoryArgs &args, const drav_globals_t &) {
  if (args.revision.len != 0 && args.branch.len != 0) {
    DRAV_LOG_DEBUG("drav_revision::revision::history", "Revision and branch are mutually exclusive options.");
    return internal("cannot specify both revision and branch in history options");
  }
  return std::nullopt;
}

Check check_record(const DravRevisionMetadataSetArgs &args, const drav_globals_t &) {
  const std::uint64_t keys = count_of(args.keys);
  const std::uint64_t values = count_of(args.values);
  const std::uint64_t formats = count_of(args.formats);
  if (values != keys || formats != keys) {
    return invalid_arguments(
        text_of("keys (", keys, "), values (", values, ") and formats (", formats, ") must have the same length"));
  }
  return check_metadata_values(args.values, args.formats, keys);
}

Check check_record(const DravStorageOpenArgs &args, const drav_globals_t &globals) {
  if (globals.local != 0 && globals.remote != 0) {
    return internal(
        "open with `globals.local=1` and `globals.remote=1` is not allowed; the bound state cannot be both "
        "local-only and remote-only");
  }
  if (globals.remote != 0 && args.has_remote_config == 0) {
    return internal("`globals.remote=1` requires `has_remote_config != 0`");
  }
  if ((args.repository_path.len != 0) == (args.in_memory != 0)) {
    return internal(
        "`repository_path` non-empty requires `in_memory == 0`; `repository_path` empty requires `in_memory == 1`");
  }
  if (args.repository_path.len != 0) {
    std::filesystem::path path(std::string(string_view(args.repository_path)));
    if (auto absolute = drav_revision::util::path::make_absolute(path)) path = std::move(absolute).value();
    const auto directory = drav::call::repository_metadata_directory(path);
    std::error_code error;
    if (!std::filesystem::is_directory(path / directory, error)) {
      return internal(text_of("no drav repository at ", path.string(), " (missing ", directory, ")"));
    }
  }
  if (args.has_remote_config != 0 && args.remote_config.remote_url.len == 0) {
    return internal("`remote_config.remote_url` must be non-empty when `has_remote_config != 0`");
  }
  return std::nullopt;
}

Check check_record(const DravStorageCloseArgs &args, const drav_globals_t &) {
  if (args.handle.handle_id == 0) return internal("storage handle is unknown or already closed");
  return std::nullopt;
}

Check check_record(const DravStorageCopyArgs &args, const drav_globals_t &globals) {
  return check_handle_call(args.handle, globals);
}
Check check_record(const DravStorageFlushArgs &args, const drav_globals_t &globals) {
  return check_handle_call(args.handle, globals);
}
Check check_record(const DravStorageGetArgs &args, const drav_globals_t &globals) {
  return check_handle_call(args.handle, globals);
}
Check check_record(const DravStorageGetFileArgs &args, const drav_globals_t &globals) {
  return check_handle_call(args.handle, globals);
}
Check check_record(const DravStorageGetMetadataArgs &args, const drav_globals_t &globals) {
  return check_handle_call(args.handle, globals);
}
Check check_record(const DravStorageObliterateArgs &args, const drav_globals_t &globals) {
  return check_handle_call(args.handle, globals);
}
Check check_record(const DravStoragePutArgs &args, const drav_globals_t &globals) {
  return check_handle_call(args.handle, globals);
}
Check check_record(const DravStoragePutFileArgs &args, const drav_globals_t &globals) {
  return check_handle_call(args.handle, globals);
}

Check check_record(const DravStorageUploadArgs &args, const drav_globals_t &globals) {
  if (auto bad = check_handle_call(args.handle, globals)) return bad;
  if (globals.offline != 0 || globals.local != 0) {
    return internal("upload incompatible with `offline`/`local` flag set on handle or call");
  }
  return std::nullopt;
}

}  // namespace drav::calls
