/*
 * Fills parts of a new file with leaves that an older local file already holds, so that fewer of
 * them have to come from the store. open_reuse_source opens the old file, walks its fragment tree
 * and maps each leaf hash to its offset and size there. copy_reused_leaves then sits between two
 * channels: leaves found in that map are gathered into runs and copied by blocking jobs, while the
 * others, and those of a run whose copy failed, go on through rest. A failure to reuse thus costs
 * more fetching but does not fail the operation.
 */
#include "drav_storage/defragment/reused_leaves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <vector>

#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"

namespace drav_storage::defragment {

namespace rt = drav_base::runtime;

namespace {

// Copies of at most this many bytes are handed to one blocking job.
constexpr std::uint64_t kCopyBatchBytes = 16ull << 20;
// Largest buffer of the fallback copy; a shorter run gets a buffer of its own length.
constexpr std::size_t kFallbackBuffer = 1u << 20;

// One run of leaves that lie back to back in the old file and in the new one.
struct CopyRun {
    std::uint64_t from = 0;  // offset in the old file
    std::uint64_t to = 0;    // offset in the new file
    std::uint64_t length = 0;
    // Kept so that the leaves can be forwarded one by one if the copy fails; their sizes add up to
    // length.
    std::vector<LeafReference> leaves;
};

// Reads errno, so it has to be called before another system call can overwrite it.
std::error_code copy_error() { return std::error_code(errno, std::system_category()); }

// Through the page cache, for file systems where the kernel cannot copy between the two files.
std::error_code copy_by_reading(local::File& from, local::File& to, std::uint64_t from_offset, std::uint64_t to_offset,
                                std::uint64_t length) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(length, kFallbackBuffer)));
    while (length > 0) {
        // A rest of 2.5 MiB goes in steps of 1 MiB, 1 MiB and 0.5 MiB.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        if (auto error = from.pread_exact(buffer.data(), n, from_offset)) return error;
        if (auto error = to.pwrite_all(buffer.data(), n, to_offset)) return error;
        from_offset += n;
        to_offset += n;
        length -= n;
    }
    return {};
}

std::error_code copy_run(local::File& from, local::File& to, const CopyRun& run) {
    // The kernel advances in and out by what it copied and leaves the descriptors' own positions
    // alone. A short copy therefore just goes round the loop again.
    loff_t in = static_cast<loff_t>(run.from);
    loff_t out = static_cast<loff_t>(run.to);
    std::uint64_t left = run.length;
    while (left > 0) {
        const ssize_t n = ::copy_file_range(from.fd(), &in, to.fd(), &out, static_cast<std::size_t>(left), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // These codes can mean that this way of copying is not available here. The fallback
            // takes over at in and out with what is left, so a part already copied is not
            // repeated.
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
                return copy_by_reading(from, to, static_cast<std::uint64_t>(in), static_cast<std::uint64_t>(out), left);
            return copy_error();
        }
        // The old file ended early: it is not the version it was said to be.
        if (n == 0) return local::end_of_file_error();
        left -= static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace

// A null result tells the caller that there is nothing to reuse; a file that cannot be opened, a
// failed load or a failed walk ends in it rather than in an error.
rt::Task<std::shared_ptr<ReuseSource>> open_reuse_source(LoadInputs inputs, ReusableFile reusable,
                                                         drav_base::Context context) {
    // Leaves are later looked up by hash alone, so the old file has to share the context of the
    // new one.
    if (reusable.size == 0 || reusable.address.context != context) co_return nullptr;
    auto source = std::make_shared<ReuseSource>();
    {
        auto opening = rt::spawn_blocking([path = reusable.file, size = reusable.size]() -> std::optional<local::File> {
            std::error_code error;
            local::File file = local::File::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0, error);
            if (error) return std::nullopt;
            struct stat metadata {};
            // Checked on the open descriptor and not on the path, so the file checked is the one
            // later copied from.
            if (::fstat(file.fd(), &metadata) != 0 || !S_ISREG(metadata.st_mode) ||
                static_cast<std::uint64_t>(metadata.st_size) != size)
                return std::nullopt;
            return file;
        });
        // Stays empty if the job throws, which then counts like a file that could not be opened.
        std::optional<local::File> opened;
        try {
            opened = co_await opening;
        } catch (const std::exception&) {
        }
        if (!opened) co_return nullptr;
        source->file = std::move(*opened);
    }
    // The root has to be a list covering exactly the old file's size; a file stored as a single
    // leaf is not reused.
    read::LoadResult top = co_await inputs.load(reusable.address);
    if (!top || !(top.value().first.flags & FLAG_FRAGMENTED) || top.value().first.size_content != reusable.size)
        co_return nullptr;
    // The channel is bounded, so the walk runs as its own task while this one drains it. Awaiting
    // the walk first would block both once the tree had more leaves than the channel holds.
    auto [sender, receiver] = rt::bounded_channel<LeafReference>(LEAF_CHANNEL_CAPACITY);
    auto walking = rt::spawn(rt::ObservedTask<Status<StorageError>>(
        walk_fragment_tree(std::move(inputs), reusable.address, std::move(top).value(), std::move(sender))));
    while (auto leaf = co_await receiver.recv()) source->leaves.emplace(leaf->address.hash, std::pair{leaf->offset, leaf->size});
    // The channel also ends when the walk stops half way, so the walk's own result decides whether
    // the map is complete enough to use.
    bool walked = false;
    try {
        walked = static_cast<bool>(co_await walking);
    } catch (const std::exception&) {
    }
    if (!walked) co_return nullptr;
    co_return source;
}

rt::Task<Status<StorageError>> copy_reused_leaves(rt::Receiver<LeafReference> leaves, rt::Sender<LeafReference> rest,
                                                  std::shared_ptr<ReuseSource> source,
                                                  std::shared_ptr<SharedFile> target) {
    std::vector<CopyRun> runs;
    std::uint64_t pending = 0;
    bool rest_gone = false;

    // False means that nobody takes leaves from rest any more.
    auto forward = [&](LeafReference leaf) -> rt::Task<bool> {
        auto send = rest.send(std::move(leaf));
        const bool sent = co_await send;
        co_return sent;
    };
    // Copies the runs gathered so far; the leaves of a run that could not be copied go to the
    // store after all.
    auto flush = [&]() -> rt::Task<bool> {
        if (runs.empty()) co_return true;
        // Shared with the job, so the runs outlive it and can still be read here to find the
        // leaves to forward.
        auto batch = std::make_shared<std::vector<CopyRun>>(std::move(runs));
        runs.clear();
        pending = 0;
        std::optional<rt::Semaphore::Permit> held = co_await target->lock.acquire();
        auto job = rt::spawn_blocking([source, target, batch] {
            std::vector<bool> copied;
            copied.reserve(batch->size());
            // An error code converts to false when there was no error, so the negation records
            // success. A failed run does not stop the ones after it.
            for (const CopyRun& run : *batch) copied.push_back(!copy_run(source->file, target->file, run));
            return copied;
        });
        // If the job throws, this stays all false and the leaves of the whole batch are forwarded.
        std::vector<bool> copied(batch->size(), false);
        try {
            copied = co_await job;
        } catch (const std::exception&) {
        }
        // Given back before forwarding, so that a wait in send does not keep the target locked.
        held.reset();
        for (std::size_t i = 0; i < batch->size(); ++i) {
            if (copied[i]) continue;
            for (const LeafReference& leaf : (*batch)[i].leaves) {
                auto sending = forward(leaf);
                if (!co_await std::move(sending)) co_return false;
            }
        }
        co_return true;
    };

    while (!rest_gone) {
        auto receiving = leaves.recv();
        std::optional<LeafReference> leaf = co_await std::move(receiving);
        if (!leaf) break;
        const auto found = source->leaves.find(leaf->address.hash);
        // Hash and size both have to agree before the old bytes are used for this leaf.
        if (found == source->leaves.end() || found->second.second != leaf->size) {
            auto sending = forward(*leaf);
            rest_gone = !co_await std::move(sending);
            continue;
        }
        const std::uint64_t from = found->second.first;
        // A leaf extends the last run only if it follows on in both files. After a run from 0 to
        // 4096 of length 1000, a leaf at old 1000 and new 5096 joins it; one at old 1000 and new
        // 6000 starts another run.
        if (!runs.empty() && runs.back().from + runs.back().length == from &&
            runs.back().to + runs.back().length == leaf->offset) {
            runs.back().length += leaf->size;
        } else {
            runs.push_back(CopyRun{from, leaf->offset, leaf->size, {}});
        }
        runs.back().leaves.push_back(*leaf);
        pending += leaf->size;
        // Tested after adding, so a batch can exceed the limit by part of its last leaf.
        if (pending >= kCopyBatchBytes) {
            auto flushing = flush();
            rest_gone = !co_await std::move(flushing);
        }
    }
    // The leaves ended with less than a full batch gathered; it still has to be copied.
    if (!rest_gone) {
        auto flushing = flush();
        (void)co_await std::move(flushing);
    }
    // Once the fetcher has stopped taking leaves its own failure is the one to report.
    leaves.close();
    { auto closing = std::move(rest); }
    co_return Status<StorageError>{};
}

}  // namespace drav_storage::defragment
