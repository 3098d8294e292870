#include "drav_storage/compression/pool.h"

#include <memory>

#include "drav_base/runtime/compute_pool.h"
#include "drav_storage/limits/concurrency.h"

namespace drav_storage::pool {

namespace {

void run_job(CompressionJob& job) {
    JobResult result = [&]() -> JobResult {
        if (job.operation == CompressionJob::Decompress)
            return decompress_into(job.fragment, job.input.span(), std::move(job.output));
        if (job.input.size() < job.fragment.size_payload)
            return Result<CompressedPayload, FragmentError>(
                Err(FragmentError::internal("fragment has invalid sizes")));
        return compress_into(job.fragment, job.input.span().first(job.fragment.size_payload), job.mode,
                             std::move(job.output));
    }();
    // A receiver that is gone drops the result.
    if (job.reply) job.reply->send(std::move(result));
    job.reply.reset();
    job.input = SharedBytes();
}

struct PoolFailure {
    std::string message() const { return "the compute pool dropped the job"; }
};

FragmentError pool_failure() {
    return FragmentError::internal_with_context(PoolFailure{}, "compression pool failure");
}

}  // namespace

void dispatch(CompressionJob job) {
    auto record = std::make_shared<CompressionJob>(std::move(job));
    // The handle is dropped: the job runs detached and answers through its one-shot channel.
    (void)drav_base::runtime::compute_pool().spawn([record] { run_job(*record); });
}

drav_base::runtime::Task<Result<DecompressedPayload, FragmentError>> decompress_async(Fragment fragment,
                                                                                      SharedBytes payload) {
    std::vector<std::uint8_t> output;
    if (fragment.size_content <= FRAGMENT_SIZE_THRESHOLD) output.reserve(static_cast<std::size_t>(fragment.size_content));
    if (fragment.size_content < INLINE_DECOMPRESS_LIMIT) {
        auto result = decompress_into(fragment, payload.span(), std::move(output));
        payload = SharedBytes();
        co_return result;
    }
    auto [sender, receiver] = drav_base::runtime::oneshot<JobResult>();
    dispatch(CompressionJob{CompressionJob::Decompress, 0, fragment, std::move(payload), std::move(output),
                            std::move(sender)});
    std::optional<JobResult> answer = co_await receiver;
    if (!answer) co_return Err(pool_failure());
    co_return std::get<1>(std::move(*answer));
}

drav_base::runtime::Task<Result<CompressedPayload, FragmentError>> compress_async(Fragment fragment,
                                                                                  SharedBytes content,
                                                                                  std::uint32_t mode) {
    std::optional<concurrency::Permit> permit;
    if (auto limiter = concurrency::compress_limiter()) permit = co_await limiter->acquire(1);

    std::vector<std::uint8_t> output;
    output.reserve(compress_bound(fragment.size_payload, mode));
    if (fragment.size_payload < INLINE_COMPRESS_LIMIT) {
        if (content.size() < fragment.size_payload) co_return Err(FragmentError::internal("fragment has invalid sizes"));
        co_return compress_into(fragment, content.span().first(fragment.size_payload), mode, std::move(output));
    }
    auto [sender, receiver] = drav_base::runtime::oneshot<JobResult>();
    dispatch(CompressionJob{CompressionJob::Compress, mode, fragment, std::move(content), std::move(output),
                            std::move(sender)});
    std::optional<JobResult> answer = co_await receiver;
    if (!answer) co_return Err(pool_failure());
    co_return std::get<0>(std::move(*answer));
}

}  // namespace drav_storage::pool
