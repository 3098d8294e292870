#pragma once
// The id of one working copy (an instance), its "instance" file, and the mutable-store keys made
// from it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "drav_base/error/result.h"
#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"

namespace drav_revision::instance {

// The namespace text of every instance-scoped key.
inline constexpr std::string_view key_namespace = "zorq";

inline constexpr std::uint8_t instance_key_kind = 6;
inline constexpr std::uint8_t anchor_key_kind = 0;

// 16 bytes of a version-7 UUID in standard byte order; all zero means "no id".
struct InstanceId {
    std::array<std::uint8_t, 16> bytes{};

    static InstanceId generate();
    // Exactly the first 16 bytes of the file; a shorter file fails with an end-of-file error.
    // Blocks: asynchronous callers run it on the blocking pool.
    static drav_base::Result<InstanceId, std::error_code> read_from_file(const std::filesystem::path& path);
    // Written on the blocking pool under a temporary name in the same directory and renamed
    // into place, so that a crash never leaves a short file on which every later open would
    // fail. A failure of the blocking task itself is an I/O error.
    drav_base::runtime::Task<std::error_code> write_to_file(std::filesystem::path path) const;

    // 32 lower-case hexadecimal digits.
    std::string to_string() const;
    bool is_zero() const;
    auto operator<=>(const InstanceId&) const = default;
};

struct TypedKey {
    drav_base::Hash key;
    std::uint8_t kind = 0;
};

// BLAKE3 of the namespace, "instance-metadata" and the id's text; kind 6.
TypedKey instance_key(std::string_view ns, const InstanceId& id);
// BLAKE3 of the namespace, the anchor name and the id's text; kind 0.
TypedKey anchor_key(std::string_view ns, std::string_view name, const InstanceId& id);

}  // namespace drav_revision::instance
