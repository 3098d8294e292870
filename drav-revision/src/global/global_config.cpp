#include "drav_revision/global/global_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <toml++/toml.h>

#include "drav_base/user_dirs.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_base/encoding/toml_string.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::global {

namespace fs = std::filesystem;
using drav_base::Err;
using drav_base::Result;
using drav_base::fs::lock::FSLock;
using drav_base::fs::lock::LockError;
using drav_error_set::Location;
using drav_error_set::StringError;
namespace rt = drav_base::runtime;

namespace {

// The error with one more place on its trace.
GlobalConfigError traced_here(GlobalConfigError error, std::source_location where = std::source_location::current()) {
    error.push_trace(Location::at(where));
    return error;
}

GlobalConfigError blocking_task_failed(std::string context) {
    return GlobalConfigError::internal_with_context(StringError{"the blocking task failed"}, std::move(context));
}

// Reads the file whole; none when it is not there. A file that is there but cannot be read, or
// whose content is not UTF-8 text, is an error: reading it as the defaults would have every call
// run silently without the settings it holds.
Result<std::optional<std::string>, GlobalConfigError> read_text_now(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return std::optional<std::string>();
    auto failed = [](int error) {
        return Err{GlobalConfigError::internal_with_context(StringError{std::strerror(error)}, "reading config file")};
    };
    if (fd < 0) return failed(errno);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return failed(error);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!util::encoding::is_valid_utf8(text)) return Err{GlobalConfigError::internal("invalid config")};
    return std::optional<std::string>(std::move(text));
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
        if (!project) return Err{GlobalConfigError::internal("project directory not found")};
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
    if (ec) {
        return Err{GlobalConfigError::internal_with_context(StringError{ec.message()},
                                                            "creating global config dir " + directory.string())};
    }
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
        out << "\n[default_shared_stores." << drav_base::encoding::toml_key(key) << "]\n";
        out << "path_to_store = " << drav_base::encoding::toml_basic_string(value.path_to_store) << "\n";
    }
    return out.str();
}

std::optional<GlobalConfig> parse_global_config(std::string_view text) {
    GlobalConfig config;
    try {
        toml::table table = toml::parse(text);
        if (auto* flag = table.get("use_shared_store_automatically")) {
            auto value = flag->value<bool>();
            if (!flag->is_boolean() || !value) return std::nullopt;
            config.use_shared_store_automatically = *value;
        }
        if (auto* stores = table.get("default_shared_stores")) {
            auto* stores_table = stores->as_table();
            if (!stores_table) return std::nullopt;
            for (const auto& [key, node] : *stores_table) {
                auto* entry = node.as_table();
                if (!entry || entry->size() != 1) return std::nullopt;
                auto* path = entry->get("path_to_store");
                if (!path || !path->is_string()) return std::nullopt;
                config.default_shared_stores[std::string(key.str())] =
                    DefaultSharedStoreConfigValue{*path->value<std::string>()};
            }
        }
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
    return config;
}

rt::Task<Result<std::optional<std::string>, GlobalConfigError>> read_config_text(fs::path path) {
    // (The task is made before it is awaited: a lambda inside an awaited expression trips over
    // this compiler.)
    auto reading = util::fs::on_blocking_pool(
        [path = std::move(path)] { return read_text_now(path); },
        Result<std::optional<std::string>, GlobalConfigError>(Err{blocking_task_failed("reading config file")}));
    co_return co_await std::move(reading);
}

rt::Task<Result<FSLock, GlobalConfigError>> lock_config_file(fs::path path) {
    auto waiting = drav_base::fs::lock::lock_file(std::move(path));
    std::optional<FSLock> lock;
    std::optional<GlobalConfigError> failure;
    try {
        lock.emplace(co_await std::move(waiting));
    } catch (const LockError& e) {
        failure.emplace(GlobalConfigError::internal_with_context(StringError{e.what()}, "Failed to acquire file lock"));
    } catch (const std::exception& e) {
        failure.emplace(GlobalConfigError::internal_with_context(StringError{e.what()}, "Failed to acquire file lock"));
    }
    if (failure) co_return Err{std::move(*failure)};
    co_return std::move(*lock);
}

namespace {

// The path of "config.toml", its directory made when missing, on the blocking pool.
rt::Task<Result<fs::path, GlobalConfigError>> config_toml_path() {
    auto finding = util::fs::on_blocking_pool(
        [] { return global_config_toml_path(); },
        Result<fs::path, GlobalConfigError>(Err{blocking_task_failed("finding the global config file")}));
    co_return co_await std::move(finding);
}

// Writes the text under a temporary name beside the file and renames it over the file, so
// that readers without the lock see the old file or the new one, never a part of one.
Result<void, GlobalConfigError> replace_config_file(const fs::path& target, const std::string& text) {
    const fs::path temp = target.parent_path() / ("config.toml." + std::to_string(::getpid()) + ".tmp");
    auto fail = [&](const char* step, int error, std::source_location where = std::source_location::current()) {
        ::unlink(temp.c_str());
        auto failure = GlobalConfigError::internal_with_context(StringError{std::strerror(error)}, step, where);
        failure.push_trace(Location::at(where, "saving global config"));
        return Err{std::move(failure)};
    };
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
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail("renaming config file", errno);
    int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace

rt::Task<Result<GlobalConfig, GlobalConfigError>> GlobalConfig::load() {
    auto path = co_await config_toml_path();
    if (!path) co_return Err{std::move(path).error()};
    auto loaded = co_await load_config<GlobalConfig>(std::move(path).value());
    if (!loaded) co_return Err{traced_here(std::move(loaded).error())};
    co_return loaded.value() ? std::move(*loaded.value()) : GlobalConfig{};
}

rt::Task<Result<GlobalConfig::Locked, GlobalConfigError>> GlobalConfig::load_locked() {
    auto path = co_await config_toml_path();
    if (!path) co_return Err{std::move(path).error()};
    auto loaded = co_await load_config_with_lock<GlobalConfig>(std::move(path).value());
    if (!loaded) co_return Err{traced_here(std::move(loaded).error())};
    LockedConfigFile<GlobalConfig> file = std::move(loaded).value();
    GlobalConfig stored = file.record ? std::move(*file.record) : GlobalConfig{};
    // Several stored keys can name one remote: the smallest in byte order wins.
    GlobalConfig config;
    config.use_shared_store_automatically = stored.use_shared_store_automatically;
    for (auto& [key, value] : stored.default_shared_stores) {
        config.default_shared_stores.emplace(std::string(normalize_remote_url(key)), value);
    }
    co_return Locked{std::move(config), std::move(file.lock)};
}

rt::Task<Result<void, GlobalConfigError>> GlobalConfig::save(GlobalConfig config, FSLock lock) {
    // The lock goes with the blocking body and is released when it ends, whatever the outcome.
    auto saving = util::fs::on_blocking_pool(
        [config = std::move(config), held = std::make_shared<FSLock>(std::move(lock))]() -> Result<void, GlobalConfigError> {
            FSLock release = std::move(*held);
            auto path = global_config_toml_path();
            if (!path) return Err{std::move(path).error()};
            return replace_config_file(path.value(), format_global_config(config));
        },
        Result<void, GlobalConfigError>(Err{blocking_task_failed("saving global config")}));
    co_return co_await std::move(saving);
}

Result<void, GlobalConfigError> GlobalConfig::set_default_path_for_remote_url(std::string_view url,
                                                                              const fs::path& path) {
    const std::string& text = path.native();
    if (!util::encoding::is_valid_utf8(text)) return Err{GlobalConfigError::internal("bad path")};
    default_shared_stores[std::string(normalize_remote_url(url))] = DefaultSharedStoreConfigValue{text};
    return {};
}

Result<fs::path, GlobalConfigError> GlobalConfig::default_shared_store_directory_for_remote(std::string_view url) const {
    auto found = default_shared_stores.find(std::string(normalize_remote_url(url)));
    if (found != default_shared_stores.end()) {
        return drav_error_set::forward<GlobalConfigError>(util::path::make_absolute(found->second.path_to_store),
                                                          "bad path");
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
