#include "drav_revision/global/global_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "drav_base/user_dirs.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::global {

namespace fs = std::filesystem;
using drav_base::Err;
using drav_base::Result;
using drav_base::fs::lock::FSLock;
using drav_base::fs::lock::LockError;

namespace {

bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
            return false;
        }
    }
    return true;
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04X", c);
                    out += buffer;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

std::string key_text(std::string_view key) { return is_bare_key(key) ? std::string(key) : quote(key); }

// Reads the file whole; none when it cannot be opened. Text that is not UTF-8 reads as empty,
// which gives the defaults.
std::optional<std::string> read_config_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (!util::encoding::is_valid_utf8(text)) return std::string();
    return text;
}

Result<std::optional<GlobalConfig>, GlobalConfigError> load_config(const fs::path& path) {
    auto text = read_config_text(path);
    if (!text) return std::optional<GlobalConfig>();
    auto parsed = parse_global_config(*text);
    if (!parsed) return Err{std::move(parsed).error()};
    return std::optional<GlobalConfig>(std::move(parsed).value());
}

std::string sanitise_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        switch (c) {
            case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
                out.push_back('_');
                break;
            default:
                out.push_back(c < 0x20 || c == 0x7F ? '_' : static_cast<char>(c));
        }
    }
    return out;
}

bool path_exists(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

Result<fs::path, GlobalConfigError> global_dir(const char* leaf) {
    fs::path dir;
    if (const char* base = std::getenv("DRAV_GLOBAL_PATH")) {
        dir = fs::path(base) / leaf;
    } else {
        auto project = drav_base::directories::library_directories();
        if (!project) return Err{GlobalConfigError("project directory not found")};
        dir = std::strcmp(leaf, "config") == 0 ? project->config_dir : project->data_dir;
    }
    if (auto made = make_path_if_nonexistent(dir); !made) return Err{std::move(made).error()};
    return dir;
}

}  // namespace

std::string_view normalize_remote_url(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    std::size_t scheme = url.find("://");
    if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    return url;
}

std::string GlobalConfig::shared_store_subdir_for_remote(std::string_view url) {
    return sanitise_name(normalize_remote_url(url));
}

Result<void, GlobalConfigError> make_path_if_nonexistent(const fs::path& directory) {
    struct stat st;
    if (::stat(directory.c_str(), &st) == 0) return {};
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) return Err{GlobalConfigError(ec.message()).context("creating global config dir " + directory.string())};
    return {};
}

Result<fs::path, GlobalConfigError> get_global_config_dir() { return global_dir("config"); }
Result<fs::path, GlobalConfigError> get_global_data_dir() { return global_dir("data"); }

Result<fs::path, GlobalConfigError> global_config_toml_path() {
    auto dir = get_global_config_dir();
    if (!dir) return Err{std::move(dir).error()};
    return dir.value() / "config.toml";
}

std::string format_global_config(const GlobalConfig& config) {
    std::ostringstream out;
    if (config.use_shared_store_automatically) {
        out << "use_shared_store_automatically = " << (*config.use_shared_store_automatically ? "true" : "false")
            << "\n\n";
    }
    out << "[default_shared_stores]\n";
    for (const auto& [key, value] : config.default_shared_stores) {
        out << "\n[default_shared_stores." << key_text(key) << "]\n";
        out << "path_to_store = " << quote(value.path_to_store) << "\n";
    }
    return out.str();
}

Result<GlobalConfig, GlobalConfigError> parse_global_config(std::string_view text) {
    GlobalConfig config;
    try {
        toml::table table = toml::parse(text);
        if (auto* flag = table.get("use_shared_store_automatically")) {
            auto value = flag->value<bool>();
            if (!flag->is_boolean() || !value) return Err{GlobalConfigError("invalid config")};
            config.use_shared_store_automatically = *value;
        }
        if (auto* stores = table.get("default_shared_stores")) {
            auto* stores_table = stores->as_table();
            if (!stores_table) return Err{GlobalConfigError("invalid config")};
            for (const auto& [key, node] : *stores_table) {
                auto* entry = node.as_table();
                if (!entry || entry->size() != 1) return Err{GlobalConfigError("invalid config")};
                auto* path = entry->get("path_to_store");
                if (!path || !path->is_string()) return Err{GlobalConfigError("invalid config")};
                config.default_shared_stores[std::string(key.str())] =
                    DefaultSharedStoreConfigValue{*path->value<std::string>()};
            }
        }
    } catch (const toml::parse_error&) {
        return Err{GlobalConfigError("invalid config")};
    }
    return config;
}

Result<GlobalConfig, GlobalConfigError> GlobalConfig::load() {
    auto path = global_config_toml_path();
    if (!path) return Err{std::move(path).error()};
    auto loaded = load_config(path.value());
    if (!loaded) return Err{std::move(loaded).error()};
    return loaded.value() ? std::move(*loaded.value()) : GlobalConfig{};
}

Result<GlobalConfig::Locked, GlobalConfigError> GlobalConfig::load_locked() {
    auto path = global_config_toml_path();
    if (!path) return Err{std::move(path).error()};
    std::optional<FSLock> lock;
    try {
        lock.emplace(FSLock::acquire_file_lock(path.value()));
    } catch (const LockError& e) {
        return Err{GlobalConfigError(e.what()).context("Failed to acquire file lock")};
    }
    auto loaded = load_config(path.value());
    if (!loaded) return Err{std::move(loaded).error()};
    GlobalConfig stored = loaded.value() ? std::move(*loaded.value()) : GlobalConfig{};
    // Several stored keys can name one remote: the smallest in byte order wins.
    GlobalConfig config;
    config.use_shared_store_automatically = stored.use_shared_store_automatically;
    for (auto& [key, value] : stored.default_shared_stores) {
        config.default_shared_stores.emplace(std::string(normalize_remote_url(key)), value);
    }
    return Locked{std::move(config), std::move(*lock)};
}

Result<void, GlobalConfigError> GlobalConfig::save(GlobalConfig config, FSLock lock) {
    FSLock held = std::move(lock);  // released when this returns, whatever the outcome
    auto path = global_config_toml_path();
    if (!path) return Err{std::move(path).error()};
    const fs::path target = path.value();
    const fs::path temp = target.parent_path() / ("config.toml." + std::to_string(::getpid()) + ".tmp");
    auto fail = [&](const char* step, int error) {
        ::unlink(temp.c_str());
        return Err{GlobalConfigError(std::string(step) + ": " + std::strerror(error)).context("saving global config")};
    };
    const std::string text = format_global_config(config);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail("opening config file for save", errno);
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = n == 0 ? EIO : errno;
            ::close(fd);
            return fail("writing config file", error);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        return fail("flushing config file", error);
    }
    if (::close(fd) != 0) return fail("flushing config file", errno);
    // Readers take no lock: they see the old file or the new one, never a part of one.
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail("renaming config file", errno);
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

Result<void, GlobalConfigError> GlobalConfig::set_default_path_for_remote_url(std::string_view url,
                                                                              const fs::path& path) {
    const std::string& text = path.native();
    if (!util::encoding::is_valid_utf8(text)) return Err{GlobalConfigError("bad path")};
    default_shared_stores[std::string(normalize_remote_url(url))] = DefaultSharedStoreConfigValue{text};
    return {};
}

Result<fs::path, GlobalConfigError> GlobalConfig::default_shared_store_directory_for_remote(std::string_view url) const {
    auto found = default_shared_stores.find(std::string(normalize_remote_url(url)));
    if (found != default_shared_stores.end()) {
        auto absolute = util::path::make_absolute(found->second.path_to_store);
        if (!absolute) return Err{GlobalConfigError("bad path")};
        return std::move(absolute).value();
    }
    return suggested_path_for_remote_url(url);
}

Result<fs::path, GlobalConfigError> GlobalConfig::suggested_path_for_remote_url(std::string_view url) {
    auto data = get_global_data_dir();
    if (!data) return Err{std::move(data).error()};
    fs::path first = data.value() / shared_store_subdir_for_remote(url);
    if (path_exists(first)) return first;
    std::string_view trimmed = url;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    fs::path second = data.value() / sanitise_name(trimmed);
    if (path_exists(second)) return second;
    return first;
}

}  // namespace drav_revision::global
