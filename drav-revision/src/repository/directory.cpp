#include "drav_revision/repository/directory.h"

#include "drav_revision/util/fs/file.h"
#include "drav_storage/content_hash/hash.h"
#include "drav_transport/url.h"

namespace drav_revision::repository {

namespace fs = std::filesystem;
using drav_base::Err;

RepositoryFormat detect_format(const fs::path& root) {
    std::error_code error;
    return fs::is_directory(root / ".zorq", error) ? RepositoryFormat::zorq : RepositoryFormat::drav;
}

std::string_view directory_name(RepositoryFormat format) {
    return format == RepositoryFormat::zorq ? ".zorq" : ".drav";
}

fs::path repository_directory(const fs::path& root, RepositoryFormat format) {
    return root / directory_name(format);
}

drav_base::Result<drav_base::Context, std::error_code> read_id_from_file(const fs::path& path) {
    drav_base::Context id;
    if (std::error_code error = util::fs::read_file_prefix(path, id.bytes)) return Err(error);
    return id;
}

namespace {

std::string_view trim_slashes(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

}  // namespace

drav_base::Result<RepositoryUrl, RepositoryError> parse_url(std::string_view text, bool allow_bare_name) {
    std::string full;
    if (text.find("://") != std::string_view::npos) {
        full = std::string(text);
    } else if (allow_bare_name && text.find('/') == std::string_view::npos) {
        return RepositoryUrl{"", std::string(text)};
    } else {
        full = "dravs://" + std::string(text);
    }
    auto parsed = drav_transport::Url::parse(full);
    if (!parsed) return Err(RepositoryError::internal_with_context(std::move(parsed).error(), "Invalid URL"));
    const drav_transport::Url& url = parsed.value();
    const std::string_view name = trim_slashes(url.path());
    if (url.host().empty() || name.empty()) return Err(RepositoryError::internal("Invalid URL"));
    RepositoryUrl out;
    out.base = url.scheme() + "://" + url.host();
    if (url.port()) out.base += ":" + std::to_string(*url.port());
    out.name = std::string(name);
    return out;
}

namespace {

std::uint8_t key_kind(std::string_view name) {
    if (name == "id") return 5;
    if (name == "repository-metadata") return 4;
    return 0;
}

drav_storage::hash::Bytes bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

instance::TypedKey mutable_key(std::string_view prefix, std::string_view name, const drav_base::Context& context) {
    const std::string text = context.to_string();
    return {drav_storage::hash::hash_function_arg(bytes_of(prefix), bytes_of(name), bytes_of(text)), key_kind(name)};
}

instance::TypedKey mutable_name_key(std::string_view prefix, std::string_view name, std::string_view value) {
    return {drav_storage::hash::hash_function_arg(bytes_of(prefix), bytes_of(name), bytes_of(value)),
            key_kind(name)};
}

}  // namespace drav_revision::repository
