#include "drav_revision/repository/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "drav_revision/repository/directory.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_base/encoding/toml_string.h"
#include "drav_revision/util/path/relative_path.h"
#include "drav_storage/local/file_io.h"
#include "drav_storage/local/long_path.h"

namespace drav_revision::repository {

namespace fs = std::filesystem;
using drav_base::Err;
using drav_error_set::StringError;

namespace {

// A decoding failure with the reader's reason.
struct DecodeFailure {
    std::string reason;
};

std::optional<std::string> text_of(const toml::node* node, std::string_view key) {
    if (!node) return std::nullopt;
    if (!node->is_string()) throw DecodeFailure{"invalid type for " + std::string(key) + ": expected a string"};
    return node->value<std::string>();
}

std::optional<bool> bool_of(const toml::node* node, std::string_view key) {
    if (!node) return std::nullopt;
    if (!node->is_boolean()) throw DecodeFailure{"invalid type for " + std::string(key) + ": expected a boolean"};
    return node->value<bool>();
}

std::optional<std::uint64_t> u64_of(const toml::node* node, std::string_view key) {
    if (!node) return std::nullopt;
    if (!node->is_integer()) throw DecodeFailure{"invalid type for " + std::string(key) + ": expected an integer"};
    const std::int64_t v = *node->value<std::int64_t>();
    if (v < 0) throw DecodeFailure{"invalid value for " + std::string(key) + ": expected an unsigned integer"};
    return static_cast<std::uint64_t>(v);
}

const toml::table* table_of(const toml::node* node, std::string_view key) {
    if (!node) return nullptr;
    if (!node->is_table()) throw DecodeFailure{"invalid type for " + std::string(key) + ": expected a table"};
    return node->as_table();
}

// The node of a key that has an older name as well; both given is a duplicate field.
const toml::node* either(const toml::table& table, std::string_view key, std::string_view old_key) {
    const toml::node* node = table.get(key);
    const toml::node* old = table.get(old_key);
    if (node && old) throw DecodeFailure{"duplicate field `" + std::string(key) + "`"};
    return node ? node : old;
}

}  // namespace

drav_base::Result<RepositoryConfig, std::string> parse_config(std::string_view text) {
    try {
        toml::table root = toml::parse(text);
        RepositoryConfig config;
        config.remote_url = text_of(root.get("remote_url"), "remote_url");
        config.identity = text_of(root.get("identity"), "identity");
        if (const toml::table* t = table_of(either(root, "shared_store_to_use", "global_store_to_use"),
                                            "shared_store_to_use")) {
            SharedStoreToUseConfig section;
            section.shared_store_path =
                text_of(either(*t, "shared_store_path", "global_store_path"), "shared_store_path");
            section.use_shared_store = bool_of(either(*t, "use_shared_store", "use_global_store"), "use_shared_store");
            config.shared_store_to_use = section;
        }
        if (const toml::table* t = table_of(root.get("store"), "store")) {
            StoreConfig store;
            store.max_capacity = u64_of(t->get("max_capacity"), "max_capacity");
            store.eviction_delay = u64_of(t->get("eviction_delay"), "eviction_delay");
            store.max_size = u64_of(t->get("max_size"), "max_size");
            store.compaction_delay = u64_of(t->get("compaction_delay"), "compaction_delay");
            store.verify_write = bool_of(t->get("verify_write"), "verify_write");
            config.store = store;
        }
        if (const toml::table* t = table_of(root.get("file"), "file")) {
            FileConfig file;
            file.direct_write = bool_of(t->get("direct_write"), "direct_write");
            file.direct_io = bool_of(t->get("direct_io"), "direct_io");
            file.flush_write = bool_of(t->get("flush_write"), "flush_write");
            config.file = file;
        }
        return config;
    } catch (const toml::parse_error& error) {
        return Err(std::string(error.description()));
    } catch (const DecodeFailure& failure) {
        return Err(failure.reason);
    }
}

namespace {

// The player reads the remote URL between the double quotes of its line.
void line(std::string& out, std::string_view key, const std::optional<std::string>& value) {
    if (value) out += std::string(key) + " = " + drav_base::encoding::toml_basic_string(*value) + "\n";
}
void line(std::string& out, std::string_view key, const std::optional<bool>& value) {
    if (value) out += std::string(key) + " = " + (*value ? "true" : "false") + "\n";
}
void line(std::string& out, std::string_view key, const std::optional<std::uint64_t>& value) {
    if (value) out += std::string(key) + " = " + std::to_string(*value) + "\n";
}

}  // namespace

std::string format_config(const RepositoryConfig& config) {
    std::string out;
    line(out, "remote_url", config.remote_url);
    line(out, "identity", config.identity);
    if (config.shared_store_to_use) {
        out += "\n[shared_store_to_use]\n";
        line(out, "shared_store_path", config.shared_store_to_use->shared_store_path);
        line(out, "use_shared_store", config.shared_store_to_use->use_shared_store);
    }
    if (config.store) {
        out += "\n[store]\n";
        line(out, "max_capacity", config.store->max_capacity);
        line(out, "eviction_delay", config.store->eviction_delay);
        line(out, "max_size", config.store->max_size);
        line(out, "compaction_delay", config.store->compaction_delay);
        line(out, "verify_write", config.store->verify_write);
    }
    if (config.file) {
        out += "\n[file]\n";
        line(out, "direct_write", config.file->direct_write);
        line(out, "direct_io", config.file->direct_io);
        line(out, "flush_write", config.file->flush_write);
    }
    return out;
}

drav_base::Result<RepositoryConfig, RepositoryError> load_config(const fs::path& path) {
    auto failed = [](std::string reason) {
        return Err(RepositoryError::internal_with_context(StringError{std::move(reason)}, "Failed to load config file"));
    };
    // Only a file that is not there means the defaults: one that is there but cannot be read,
    // or that does not hold text, would otherwise have every call run silently on the defaults.
    const int fd = drav_storage::local::path_open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return RepositoryConfig{};
    if (fd < 0) return failed(std::strerror(errno));
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return failed(std::strerror(error));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!util::encoding::is_valid_utf8(text)) return failed("the file is not UTF-8 text");
    auto parsed = parse_config(text);
    if (!parsed) return failed(std::move(parsed).error());
    return std::move(parsed).value();
}

drav_base::Result<RepositoryConfig, RepositoryError> load_repository_config(const fs::path& root) {
    return load_config(repository_directory(root, detect_format(root)) / "config.toml");
}

drav_base::Result<void, RepositoryError> save_config(const fs::path& path, const RepositoryConfig& config) {
    const std::string text = format_config(config);
    std::error_code error = drav_storage::local::replace_file(
        path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
    if (error) {
        return Err(RepositoryError::internal_with_context(StringError{error.message()}, "Failed to save config file"));
    }
    return {};
}

drav_base::Result<std::optional<SharedStoreToUseConfig>, RepositoryError> SharedStoreToUseConfig::from_cli_args(
    const global::GlobalConfig& global, bool use_shared_store, std::string_view shared_store_path) {
    if (!use_shared_store && global.use_shared_store_automatically != true) {
        return std::optional<SharedStoreToUseConfig>();
    }
    SharedStoreToUseConfig section;
    section.use_shared_store = true;
    if (!shared_store_path.empty()) {
        auto absolute = util::path::make_absolute(fs::path(std::string(shared_store_path)));
        if (!absolute) {
            return Err(drav_error_set::forward_error<RepositoryError>(
                std::move(absolute).error(),
                drav_error_set::Location::at(std::source_location::current(),
                                             "failed to get current working directory")));
        }
        section.shared_store_path = util::encoding::decode_utf8_lossy(absolute.value().string());
    }
    return std::optional<SharedStoreToUseConfig>(section);
}

}  // namespace drav_revision::repository
