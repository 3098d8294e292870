#include "drav_storage/compression/pool.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "drav_base/runtime/compute_pool.h"
#include "drav_storage/limits/concurrency.h"

namespace drav_storage::pool {

namespace rt = drav_base::runtime;

namespace {

struct PoolFailure {
    std::string message() const { return "the compute pool dropped the job"; }
};

FragmentError pool_failure() {
    return FragmentError::internal_with_context(PoolFailure{}, "compression pool failure");
}

// Runs the codec step on the compute pool. The job holds its input until it has run, even
// when the caller stops waiting; a job the pool drops fails the call.
template <class T, class Step>
rt::Task<Result<T, FragmentError>> on_compute_pool(Step step) {
    // The job is made outside the awaited expression: temporaries of an awaited expression
    // inside a try block are destroyed twice by this compiler.
    auto job = rt::compute_pool().spawn(std::move(step));
    std::optional<Result<T, FragmentError>> answer;
    try {
        answer.emplace(co_await std::move(job));
    } catch (const std::exception&) {
        answer.reset();
    }
    if (!answer) co_return Err(pool_failure());
    co_return std::move(*answer);
}

}  // namespace

rt::Task<Result<DecompressedPayload, FragmentError>> decompress_async(Fragment fragment, SharedBytes payload) {
    ByteBuffer output;
    if (fragment.size_content <= FRAGMENT_SIZE_THRESHOLD) output.reserve(static_cast<std::size_t>(fragment.size_content));
    if (fragment.size_content < INLINE_DECOMPRESS_LIMIT) {
        auto result = decompress_into(fragment, payload.span(), std::move(output));
        payload = SharedBytes();
        co_return result;
    }
    // Made before it is awaited: a lambda inside an awaited expression trips over this
    // compiler's handling of coroutine parameter copies.
    auto decoded = on_compute_pool<DecompressedPayload>(
        [fragment, payload = std::move(payload), output = std::move(output)]() mutable {
            return decompress_into(fragment, payload.span(), std::move(output));
        });
    co_return co_await std::move(decoded);
}

rt::Task<Result<CompressedPayload, FragmentError>> compress_async(Fragment fragment, SharedBytes content,
                                                                  std::uint32_t mode) {
    std::optional<concurrency::Permit> permit;
    if (auto limiter = concurrency::compress_limiter()) permit = co_await limiter->acquire(1);

    if (content.size() < fragment.size_payload) co_return Err(FragmentError::internal("fragment has invalid sizes"));
    // No buffer for the worst case: the payload is made at its compressed length.
    ByteBuffer output;
    if (fragment.size_payload < INLINE_COMPRESS_LIMIT) {
        co_return compress_into(fragment, content.span().first(fragment.size_payload), mode, std::move(output));
    }
    auto compressed = on_compute_pool<CompressedPayload>(
        [fragment, content = std::move(content), mode, output = std::move(output)]() mutable {
            return compress_into(fragment, content.span().first(fragment.size_payload), mode, std::move(output));
        });
    co_return co_await std::move(compressed);
}

}  // namespace drav_storage::pool
