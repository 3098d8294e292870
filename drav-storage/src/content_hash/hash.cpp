#include "drav_storage/content_hash/hash.h"

#include <blake3.h>
#include <xxhash.h>

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>

#include "drav_base/loading/unicode_library.h"
#include "drav_storage/compression/compress.h"

namespace drav_storage::hash {

namespace {

drav_base::Hash blake3_parts(std::initializer_list<Bytes> parts) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    for (Bytes part : parts) blake3_hasher_update(&hasher, part.data(), part.size());
    std::array<std::uint8_t, drav_base::Hash::kSize> out{};
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return drav_base::Hash(out);
}

// Full lower-casing with the root locale: context-dependent mappings such as the final sigma
// apply, language-specific ones do not.
std::string lower_case(std::string_view text) {
    if (auto ascii = drav_base::loading::ascii_lower_case(text)) return std::move(*ascii);
    const drav_base::loading::UnicodeLibrary& icu = drav_base::loading::unicode_library();
    struct Closer {
        const drav_base::loading::UnicodeLibrary* icu;
        void operator()(UCaseMap* map) const { icu->casemap_close(map); }
    };
    thread_local std::unique_ptr<UCaseMap, Closer> map = [&icu] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UCaseMap, Closer> opened(icu.casemap_open("", U_FOLD_CASE_DEFAULT, &status), Closer{&icu});
        if (U_FAILURE(status)) opened.reset();
        return opened;
    }();
    if (!map) throw std::runtime_error("the Unicode library could not set up lower-casing");
    std::string out(text.size() + 16, '\0');
    for (int round = 0; round < 2; ++round) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = icu.casemap_utf8_to_lower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                                   static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status)) return std::string(text);
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::string(text);
}

}  // namespace

drav_base::Hash hash_slice(Bytes bytes) { return drav_base::Hash::hash_buffer(bytes); }

std::uint64_t hash_string(std::string_view text) {
    // Names of up to a few hundred ASCII bytes, as nearly all are, are lower-cased on the stack.
    // The loop has no early exit, so that the compiler lowers many bytes at once; a byte past
    // ASCII, seen at the end, sends the name to the full rules.
    char ascii[256];
    if (text.size() <= sizeof ascii) {
        unsigned char seen = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            seen |= c;
            ascii[i] = static_cast<char>(static_cast<unsigned char>(c - 'A') < 26 ? c + ('a' - 'A') : c);
        }
        if (seen < 0x80) return XXH3_64bits(ascii, text.size());
    }
    std::string lowered = lower_case(text);
    return XXH3_64bits(lowered.data(), lowered.size());
}

std::uint64_t hash_string_bytes(Bytes bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

Result<drav_base::Hash, FragmentError> hash_fragment(const Fragment& fragment, Bytes payload) {
    if (payload.size() != fragment.size_payload)
        return Err(FragmentError::internal("Invalid payload size for fragment hash"));
    if (!is_compressed(fragment)) return hash_slice(payload);
    auto decoded = decompress(fragment, payload);
    if (!decoded) return Err(std::move(decoded).error());
    const auto& content = decoded.value().second;
    if (content.size() != fragment.size_content)
        return Err(FragmentError::internal("Invalid content size for fragment hash after decompression"));
    return hash_slice(Bytes(content.data(), content.size()));
}

drav_base::Hash hash_function(Bytes space, Bytes name) { return blake3_parts({space, name}); }

drav_base::Hash hash_function_arg(Bytes space, Bytes name, Bytes argument) {
    return blake3_parts({space, name, argument});
}

drav_base::Hash hash_function_args(Bytes space, Bytes name, Bytes first, Bytes second) {
    return blake3_parts({space, name, first, second});
}

drav_base::Hash hash_function_args_slice(Bytes space, Bytes name, Bytes first, Bytes second) {
    return blake3_parts({space, name, first, second});
}

}  // namespace drav_storage::hash
