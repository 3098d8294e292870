#pragma once
// The steps repository and branch metadata share: which keys a caller may set, how a
// caller's values enter a record (a binary value names a file whose content is stored and
// kept as an address), which keys a clear removes, and the addresses a record refers to.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "drav_base/runtime/task.h"
#include "drav_revision/immutable/write.h"
#include "drav_revision/metadata/metadata.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/util/encoding/display_text.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/path/relative_path.h"

namespace drav_revision::metadata::edit {

std::vector<drav_base::Address> collect_addresses(Bytes blob, const drav_base::Hash& hash);

// UTF-8, not empty, not read-only.
template <class E>
drav_base::Result<void, E> check_settable_key(const std::string& key, bool (*is_read_only)(std::string_view)) {
    if (!util::encoding::is_valid_utf8(key)) {
        return drav_base::Err(E::internal_with_context(drav_error_set::StringError{"key is not valid UTF-8"},
                                                       "invalid key encoding"));
    }
    if (key.empty()) return drav_base::Err(E(drav_base::error::InvalidArguments{"metadata key cannot be empty"}));
    if (is_read_only(key)) {
        return drav_base::Err(E(drav_base::error::InvalidArguments{"cannot set read-only key '" + key + "'"}));
    }
    return {};
}

// With keys, removes each (absent ones ignored); without, every UTF-8 key that is not built-in.
void remove_keys(Metadata& record, const std::vector<std::string>& keys, bool (*is_built_in)(std::string_view));

// The whole file, or the error text.
drav_base::Result<std::vector<std::uint8_t>, std::string> read_whole_file(const std::filesystem::path& path);

// Sets each key to its value; a binary value names a file (absolute, or relative to the
// working-copy root) whose content is written to the immutable store and kept under the key
// as an address entry. Later keys overwrite earlier ones with the same key.
template <class E>
drav_base::runtime::Task<drav_base::Result<void, E>> apply_values(
    std::shared_ptr<drav_revision::repository::RepositoryContext> repository, Metadata& record,
    const std::vector<std::string>& keys, const std::vector<std::vector<std::uint8_t>>& values,
    const std::vector<MetadataValueType>& types) {
    using Out = drav_base::Result<void, E>;
    for (std::size_t i = 0; i < keys.size() && i < values.size() && i < types.size(); ++i) {
        if (types[i] != MetadataValueType::binary) {
            record.set(keys[i], values[i], types[i]);
            continue;
        }
        const std::string text = util::encoding::decode_utf8_lossy(values[i]);
        std::filesystem::path path(text);
        if (!path.is_absolute()) {
            auto root = repository->require_path();
            if (!root) co_return Out(drav_base::Err(E(drav_base::error::InvalidArguments{root.error()})));
            auto relative = util::path::RelativePath::new_from_user_path(root.value(), path);
            if (!relative) {
                co_return Out(drav_base::Err(
                    E::internal_with_context(std::move(relative).error(), "resolving binary metadata path")));
            }
            path = root.value() / std::string(relative.value().as_str());
        }
        auto reading = util::fs::on_blocking_pool(
            [path]() { return read_whole_file(path); },
            drav_base::Result<std::vector<std::uint8_t>, std::string>(drav_base::Err(std::string("read task failed"))));
        auto content = co_await std::move(reading);
        if (!content) {
            co_return Out(drav_base::Err(E::internal_with_context(drav_error_set::StringError{content.error()},
                                                                  "reading binary metadata file")));
        }
        auto writing = immutable::write_with_tracker(repository, drav_storage::SharedBytes(std::move(content).value()),
                                                     drav_base::Context{},
                                                     immutable::write_options_from_repository(*repository), nullptr);
        auto written = co_await std::move(writing);
        if (!written) {
            co_return Out(drav_base::Err(
                E::internal_with_context(std::move(written).error(), "writing binary metadata to immutable store")));
        }
        record.set_address(keys[i], written.value().first);
    }
    co_return Out();
}

}  // namespace drav_revision::metadata::edit
