#pragma once
// The metadata directory of a repository in its working tree (".zorq" where that directory
// exists, else ".drav") and its files, repository URLs, and the keys of repository-level
// values in the mutable store.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "drav_base/error/result.h"
#include "drav_base/types/hash.h"
#include "drav_revision/instance/instance_id.h"
#include "drav_revision/repository/errors.h"

namespace drav_revision::repository {

enum class RepositoryFormat { drav, zorq };

// ".zorq" exactly when the root holds a directory of that name.
RepositoryFormat detect_format(const std::filesystem::path& root);
std::string_view directory_name(RepositoryFormat format);
std::filesystem::path repository_directory(const std::filesystem::path& root, RepositoryFormat format);

// The first 16 bytes of the file; a shorter file fails with an end-of-file error.
drav_base::Result<drav_base::Context, std::error_code> read_id_from_file(const std::filesystem::path& path);

struct RepositoryUrl {
    std::string base;  // scheme "://" host [":" port]; empty for a bare name
    std::string name;  // the path without its leading and trailing "/"
};

// Splits a repository URL; a text without "://" is read with the scheme "dravs", except that
// with `allow_bare_name` a text without "/" is a bare name.
drav_base::Result<RepositoryUrl, RepositoryError> parse_url(std::string_view text, bool allow_bare_name);

// BLAKE3 of prefix, name and the context's 32-digit text; kind 5 for "id", 4 for
// "repository-metadata", else 0.
instance::TypedKey mutable_key(std::string_view prefix, std::string_view name, const drav_base::Context& context);
// The same over the value bytes as they are.
instance::TypedKey mutable_name_key(std::string_view prefix, std::string_view name, std::string_view value);

}  // namespace drav_revision::repository
