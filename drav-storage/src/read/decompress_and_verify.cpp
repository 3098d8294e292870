#include "drav_storage/read/decompress_and_verify.h"

#include "drav_storage/compression/pool.h"
#include "drav_storage/content_hash/hash.h"

namespace drav_storage::read {

namespace rt = drav_base::runtime;

namespace {

Status<StorageError> compare(const drav_base::Hash& computed, const drav_base::Address& address) {
    if (computed == address.hash) return {};
    return Err(StorageError::internal("fragment hash mismatch, got " + computed.to_string()));
}

}  // namespace

rt::Task<LoadResult> decompress_and_verify(ReadOptions options, drav_base::Address address, Fragment fragment,
                                           SharedBytes payload) {
    if (!options.decompressed && !options.verify) co_return LoadedFragment{fragment, std::move(payload)};

    // A raw leaf or a list: the payload is the content.
    if (!is_compressed(fragment)) {
        // The hash covers the bytes, not the header: a raw leaf whose header claims another
        // length would hand out a cut or overlong object.
        if (options.decompressed && !(fragment.flags & FLAG_FRAGMENTED) && payload.size() != fragment.size_content) {
            co_return Err(StorageError::internal("fragment size_content " + std::to_string(fragment.size_content) +
                                                 " does not match its " + std::to_string(payload.size()) +
                                                 " content bytes"));
        }
        if (options.verify) {
            auto checked = compare(hash::hash_slice(payload.span()), address);
            if (!checked) co_return Err(std::move(checked).error());
        }
        co_return LoadedFragment{fragment, std::move(payload)};
    }

    auto decode = pool::decompress_async(fragment, payload);
    auto decoded = co_await std::move(decode);
    if (!decoded) {
        co_return Err(drav_error_set::forward_error<StorageError>(
            std::move(decoded).error(), drav_error_set::Location::at(std::source_location::current(),
                                                                     "failed to decompress fragment")));
    }
    auto [header, content] = std::move(decoded).value();
    drav_base::Hash computed;
    if (options.verify) computed = hash::hash_slice(content);

    LoadedFragment result{fragment, std::move(payload)};
    // Decompressed only to check it: the stored form is what the reader gets.
    if (options.decompressed) result = LoadedFragment{header, SharedBytes::from_buffer(std::move(content))};

    if (options.verify) {
        auto checked = compare(computed, address);
        if (!checked) co_return Err(std::move(checked).error());
    }
    co_return result;
}

}  // namespace drav_storage::read
