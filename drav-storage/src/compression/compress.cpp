#define ZSTD_STATIC_LINKING_ONLY
#include "drav_storage/compression/compress.h"

#include <lz4.h>
#include <zstd.h>

#include <cstdlib>
#include <memory>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "drav_base/allocator/allocator.h"
#include "drav_base/log/log.h"

namespace drav_storage {

namespace {

constexpr const char* kTarget = "drav_storage::compress";
constexpr std::uint64_t kThreshold = FRAGMENT_SIZE_THRESHOLD;

FragmentError fail(std::string text, std::source_location where = std::source_location::current()) {
    return FragmentError::internal(std::move(text), where);
}

FragmentError not_supported(std::string text, std::source_location where = std::source_location::current()) {
    return FragmentError(drav_base::error::NotSupported{std::move(text)}, where);
}

constexpr ZSTD_customMem kZstdMemory{zstd_alloc, zstd_free, nullptr};

// Each thread keeps its one idle context of each kind. A shared queue of idle contexts had
// every decompression of a busy read path contend on it, and its waiters spun in sched_yield
// for most of the time a status of a large tree took.
template <class Context, std::size_t (*Free)(Context*)>
class IdleContext {
public:
    ~IdleContext() {
        if (idle_) Free(idle_);
    }
    Context* take() { return std::exchange(idle_, nullptr); }
    // False when the slot is taken: the caller frees the context.
    bool give_back(Context* context) {
        if (idle_) return false;
        idle_ = context;
        return true;
    }

private:
    Context* idle_ = nullptr;
};

thread_local IdleContext<ZSTD_CCtx, ZSTD_freeCCtx> idle_compress;
thread_local IdleContext<ZSTD_DCtx, ZSTD_freeDCtx> idle_decompress;

ZSTD_CCtx* zstd_compress_ctx() {
    if (ZSTD_CCtx* context = idle_compress.take()) return context;
    return ZSTD_createCCtx_advanced(kZstdMemory);
}

void zstd_compress_ctx_done(ZSTD_CCtx* context) {
    if (!idle_compress.give_back(context)) ZSTD_freeCCtx(context);
}

// Each thread compresses into a buffer of its own that holds the worst case of what it has
// compressed so far (at most that of the largest fragment), and the payload then takes a copy
// of just the bytes written: a payload buffer sized for the worst case was cleared in full
// before every compression (as much memory as the input, often fresh pages) and then held
// mostly empty until the payload was stored.
struct Scratch {
    std::uint8_t* data;
    std::size_t size;
};

Scratch compress_scratch(std::size_t needed) {
    thread_local std::unique_ptr<std::uint8_t[]> buffer;
    thread_local std::size_t size = 0;
    if (size < needed) {
        buffer.reset(new std::uint8_t[needed]);
        size = needed;
    }
    return {buffer.get(), size};
}

}  // namespace

std::uint32_t compression_mode() {
    std::uint32_t mode = COMPRESSION_MODE.load(std::memory_order_relaxed);
    return (mode >= 1 && mode <= 4) ? mode : 0;
}

int parse_compression_level(const char* text) {
    constexpr int kDefault = 6;
    if (!text || !*text) return kDefault;
    const char* p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (!*p) return kDefault;
    long long value = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return kDefault;
        value = value * 10 + (*p - '0');
        if (value > std::numeric_limits<std::int32_t>::max() + 1LL) return kDefault;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return kDefault;
    return (value >= 1 && value <= 22) ? static_cast<int>(value) : kDefault;
}

int compression_level() {
    static const int level = parse_compression_level(std::getenv("DRAV_COMPRESSION_LEVEL"));
    return level;
}

std::size_t compress_bound(std::size_t size, std::uint32_t mode) {
    switch (mode) {
        case ModeNone:
        case ModeQuarn:
            return 0;
        case ModeLz4:
            return static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(size)));
        default:
            return ZSTD_compressBound(size);
    }
}

Result<CompressedPayload, FragmentError> compress_into(const Fragment& fragment, std::span<const std::uint8_t> input,
                                                      std::uint32_t mode, ByteBuffer output) {
    if (fragment.size_content > kThreshold) return Err(fail("fragment has invalid sizes"));
    if ((fragment.flags & 0xFF) != 0 || fragment.size_content != fragment.size_payload)
        return Err(fail("fragment incompatible with compression"));
    if (input.size() < fragment.size_content) return Err(fail("fragment has invalid sizes"));
    const std::size_t n = static_cast<std::size_t>(fragment.size_content);

    std::uint32_t codec_flag = 0;
    std::size_t written = 0;
    Scratch scratch{};
    switch (mode) {
        case ModeNone:
            return Err(fail("fragment compression disabled"));
        case ModeQuarn:
            return Err(not_supported("Quarn compression requested but this client was built without Quarn support"));
        case ModeLz4: {
            scratch = compress_scratch(compress_bound(n, mode));
            int r = LZ4_compress_default(reinterpret_cast<const char*>(input.data()),
                                         reinterpret_cast<char*>(scratch.data), static_cast<int>(n),
                                         static_cast<int>(scratch.size));
            if (r <= 0 || !compression_pays(static_cast<std::uint64_t>(r), n))
                return Err(fail("compression was inefficient"));
            codec_flag = FLAG_LZ4;
            written = static_cast<std::size_t>(r);
            break;
        }
        default: {
            ZSTD_CCtx* context = zstd_compress_ctx();
            if (!context) return Err(fail("failed to allocate zstd context"));
            scratch = compress_scratch(compress_bound(n, mode));
            std::size_t r =
                ZSTD_compressCCtx(context, scratch.data, scratch.size, input.data(), n, compression_level());
            zstd_compress_ctx_done(context);
            if (ZSTD_isError(r) || !compression_pays(r, n)) return Err(fail("compression was inefficient"));
            codec_flag = FLAG_ZSTD;
            written = r;
            break;
        }
    }
    // The payload takes only the bytes the codec wrote.
    if (output.capacity() >= written) output.assign(scratch.data, scratch.data + written);
    else output = ByteBuffer(scratch.data, scratch.data + written);
    Fragment compressed{fragment.flags | codec_flag, static_cast<std::uint32_t>(written), fragment.size_content};
    return CompressedPayload{compressed, SharedBytes::from_buffer(std::move(output))};
}

Status<FragmentError> decompress_to(const Fragment& fragment, std::span<const std::uint8_t> payload,
                                    std::span<std::uint8_t> out) {
    if (fragment.size_content > kThreshold || payload.size() < fragment.size_payload ||
        out.size() != fragment.size_content)
        return Err(fail("fragment has invalid sizes"));
    const std::size_t n = static_cast<std::size_t>(fragment.size_content);

    // The first codec bit decides.
    if (fragment.flags & FLAG_LZ4) {
        int r = LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data()), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(fragment.size_payload), static_cast<int>(n));
        if (r < 0 || static_cast<std::size_t>(r) != n) {
            DRAV_LOG_DEBUG(kTarget, "LZ4 decompress failed: " + std::to_string(r));
            return Err(fail("invalid compressed data"));
        }
    } else if (fragment.flags & FLAG_QUARN) {
        return Err(not_supported("encountered an Quarn compressed fragment but this client was built without Quarn support"));
    } else if (fragment.flags & FLAG_ZSTD) {
        ZSTD_DCtx* context = zstd_decompress_ctx();
        if (!context) return Err(fail("failed to allocate zstd context"));
        std::size_t r = ZSTD_decompressDCtx(context, out.data(), n, payload.data(), fragment.size_payload);
        zstd_decompress_ctx_done(context);
        if (ZSTD_isError(r) || r != n) {
            DRAV_LOG_DEBUG(kTarget, "Zstd decompress failed: " + std::to_string(r));
            return Err(fail("invalid compressed data"));
        }
    } else {
        return Err(not_supported("encountered a fragment with an unknown compression algorithm; update the client"));
    }
    return {};
}

Result<DecompressedPayload, FragmentError> decompress_into(const Fragment& fragment,
                                                          std::span<const std::uint8_t> payload,
                                                          ByteBuffer output) {
    if (fragment.size_content > kThreshold || payload.size() < fragment.size_payload ||
        output.capacity() < fragment.size_content)
        return Err(fail("fragment has invalid sizes"));
    const std::size_t n = static_cast<std::size_t>(fragment.size_content);
    output.resize(n);
    if (auto decoded = decompress_to(fragment, payload, std::span<std::uint8_t>(output.data(), n)); !decoded)
        return Err(std::move(decoded).error());
    Fragment plain{fragment.flags & FLAGS_KEPT_BY_DECOMPRESSION, static_cast<std::uint32_t>(n), fragment.size_content};
    return DecompressedPayload{plain, std::move(output)};
}

Result<DecompressedPayload, FragmentError> decompress(const Fragment& fragment, std::span<const std::uint8_t> payload) {
    ByteBuffer output;
    if (fragment.size_content <= kThreshold) output.reserve(static_cast<std::size_t>(fragment.size_content));
    return decompress_into(fragment, payload, std::move(output));
}

ZSTD_DCtx* zstd_decompress_ctx() {
    if (ZSTD_DCtx* context = idle_decompress.take()) return context;
    return ZSTD_createDCtx_advanced(kZstdMemory);
}

void zstd_decompress_ctx_done(ZSTD_DCtx* context) {
    if (!context) return;
    if (!idle_decompress.give_back(context)) ZSTD_freeDCtx(context);
}

void* zstd_alloc(void*, std::size_t size) {
    constexpr std::size_t kLargest = (std::size_t{1} << 63) - 8;
    if (size > kLargest - 8) return nullptr;
    std::size_t total = size + 8;
    void* block = drav_base::allocator::allocate(total, 8);
    if (!block) return nullptr;
    *static_cast<std::uint64_t*>(block) = total;
    return static_cast<std::uint8_t*>(block) + 8;
}

void zstd_free(void*, void* block) {
    if (!block) return;
    void* start = static_cast<std::uint8_t*>(block) - 8;
    drav_base::allocator::release(start, static_cast<std::size_t>(*static_cast<std::uint64_t*>(start)), 8);
}

}  // namespace drav_storage
