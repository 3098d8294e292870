/*
 * Produces the text diff of a set of paths between two revisions, or between a revision and the
 * working tree, and hands the result out as events. The entry point loads both sides and then
 * takes one of two routes: the two-way route collects changes and emits old against new text,
 * while the three-way route finds a common ancestor and emits what a merge would do to the source.
 * Both read contents through diff_read_file. Throughout, a null target state stands for the
 * working tree, and an empty optional text stands for binary content, which yields a note instead
 * of a text diff.
 */
#include "drav_revision/file/diff.h"

#include "drav_base/log/log.h"
#include "drav_base/runtime/channel.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_base/runtime/runtime.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/change/node_change.h"
#include "drav_revision/diff/diff_tasks.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/merge/common_ancestor.h"
#include "drav_revision/merge/diff3.h"
#include "drav_revision/merge/merge3.h"
#include "drav_revision/revision/resolve.h"
#include "drav_revision/state/scan/scan.h"
#include "drav_revision/state/state.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_storage/local/long_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace drav_revision::file::diff {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using util::path::RelativePath;
using Out = drav_base::Result<void, DiffError>;
using StateRef = std::shared_ptr<state::State>;
template <class T>
using DiffResult = drav_base::Result<T, DiffError>;

namespace {

// Bounds the changes waiting between the revision diff and the loop in revision_changes that
// collects them.
constexpr std::size_t kChangeChannelCapacity = 256;
constexpr const char* kStateContext = "Failed deserializing revision state";

// Gives labels such as "src/main.c@12" for revision 12.
std::string revision_label(std::string_view path, const StateRef& state) {
    return std::string(path) + "@" + std::to_string(state->revision_number());
}

// The state a revision text names, or the working copy's current one.
rt::Task<DiffResult<StateRef>> load_side(repository::RepositoryRef repository, const std::optional<std::string>& text) {
    // `text` is a reference used after suspension points, so the caller must keep the string alive
    // until this task is done; `diff` does so by holding its arguments in its own frame.
    Hash hash;
    if (text) {
        // Whatever made resolving fail, the caller gets RevisionNotFound with the text it passed
        // in.
        auto resolving = revision::resolve_for_call(repository, *text);
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return DiffResult<StateRef>(Err(DiffError(drav_base::error::RevisionNotFound{*text})));
        hash = resolved.value();
    } else {
        // Without a text the side is the anchor's current revision; a staged revision is not
        // consulted here.
        auto* working_copy = repository->working_copy();
        if (working_copy == nullptr) {
            co_return DiffResult<StateRef>(
                Err(DiffError(drav_base::error::InvalidArguments{"repository context has no working-tree path"})));
        }
        auto loading = anchor::load_current_anchor(*working_copy);
        auto anchored = co_await std::move(loading);
        if (!anchored) {
            co_return DiffResult<StateRef>(Err(drav_error_set::forward_error<DiffError>(std::move(anchored).error(), kStateContext)));
        }
        hash = anchored.value().state;
    }
    auto loading = state::State::deserialize(repository, hash);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return DiffResult<StateRef>(Err(drav_error_set::forward_error<DiffError>(std::move(loaded).error(), kStateContext)));
    co_return DiffResult<StateRef>(loaded.value());
}

// The changes between two revisions under the paths, streamed through a bounded channel.
rt::Task<DiffResult<std::vector<change::NodeChange>>> revision_changes(repository::RepositoryRef repository,
                                                                       std::vector<RelativePath> paths,
                                                                       StateRef from, StateRef to) {
    using R = DiffResult<std::vector<change::NodeChange>>;
    // An empty path list means "everything" to this file but "nothing" to diff_revision_paths, so
    // it is passed on as an absent list.
    std::optional<std::vector<RelativePath>> restricted;
    if (!paths.empty()) restricted = std::move(paths);
    auto [sender, receiver] = rt::make_channel<drav_revision::diff::DiffMessage>(kChangeChannelCapacity);
    // The comparison runs as its own task so that this one can drain the channel meanwhile.
    // Awaiting it first would stall as soon as the channel was full.
    auto comparing = rt::spawn(rt::ObservedTask<drav_base::Result<void, drav_revision::diff::DiffError>>(
        drav_revision::diff::diff_revision_paths(std::move(restricted), repository, from, to, std::move(sender))));
    std::vector<change::NodeChange> changes;
    std::optional<DiffError> failure;
    for (;;) {
        auto receiving = receiver.recv();
        auto message = co_await std::move(receiving);
        if (!message) break;
        if (!*message) {
            // The first failure is kept and reading goes on. Leaving the loop would drop the
            // receiver, and the walkers would then fail with "the receiver is gone" in place of
            // their own result.
            if (!failure) failure = drav_error_set::forward_error<DiffError>(std::move(*message).error(), "Failed to calculate diff");
            continue;
        }
        changes.push_back(std::move(*message).value());
    }
    // The channel is closed by now, so the task's own result can be collected. A thrown exception
    // is reported first, then a returned error, then a failure seen in the stream; the changes are
    // returned if none of these occurred.
    std::optional<drav_base::Result<void, drav_revision::diff::DiffError>> compared;
    std::string fault;
    try {
        compared.emplace(co_await std::move(comparing));
    } catch (const std::exception& e) {
        fault = e.what();
    }
    if (!compared) {
        co_return R(Err(DiffError::internal_with_context(drav_error_set::StringError{fault}, "Failed to calculate diff")));
    }
    if (!*compared) {
        co_return R(Err(drav_error_set::forward_error<DiffError>(std::move(*compared).error(), "Failed to calculate diff")));
    }
    if (failure) co_return R(Err(std::move(*failure)));
    co_return R(std::move(changes));
}

// The whole file as it is now, read in large pieces into a buffer of the size the file had
// when opened (it may still grow or shrink meanwhile); nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& file) {
    const int fd = drav_storage::local::path_open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::string bytes;
    // The size is a hint. If it is zero or cannot be had, the buffer starts empty and the content
    // arrives through `beyond`.
    if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t have = 0;
    bool failed = false;
    char beyond[16384];  // what the file gained since it was opened
    for (;;) {
        // Fills the buffer first, then probes past it until the end of the file. A file of 100
        // bytes that grows to 130 gives 100 bytes directly and 30 through `beyond`. One that
        // shrinks to 60 stops with `have` at 60.
        const bool filling = have < bytes.size();
        const ssize_t got = filling ? ::read(fd, bytes.data() + have, bytes.size() - have) : ::read(fd, beyond, sizeof beyond);
        // A read interrupted by a signal has transferred nothing and is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        // Zero is the end of the file; a negative count is a failure, and the bytes read so far
        // are then discarded.
        if (got <= 0) {
            failed = got < 0;
            break;
        }
        if (filling) {
            have += static_cast<std::size_t>(got);
        } else {
            bytes.append(beyond, static_cast<std::size_t>(got));
            // Keeps `have` equal to the buffer size, so that later reads stay in the probing
            // branch.
            have = bytes.size();
        }
    }
    ::close(fd);
    if (failed) return std::nullopt;
    // Cuts off the unfilled tail if the file shrank; otherwise the text would end in zero bytes.
    bytes.resize(have);
    return bytes;
}

// One version of a file: from a state (following links), or from the working tree when
// `state` is null. None when the content counts as binary.
rt::Task<DiffResult<std::optional<std::string>>> diff_read_file(StateRef state, repository::RepositoryRef repository,
                                                                RelativePath path) {
    using R = DiffResult<std::optional<std::string>>;
    if (!state) {
        auto root = repository->require_path();
        if (!root) co_return R(Err(DiffError(drav_base::error::InvalidArguments{root.error()})));
        const std::filesystem::path file = path.to_absolute_path(root.value());
        // The read may block, so it runs on the blocking pool. The closure owns a copy of the path
        // and does not depend on this frame.
        auto reading = util::fs::on_blocking_pool([file] { return read_whole_file(file); }, std::optional<std::string>());
        auto bytes = co_await std::move(reading);
        // On disk, a missing file and an unreadable one look the same and give an internal error,
        // not the FileNotFound that the state branch gives.
        if (!bytes) {
            co_return R(Err(DiffError::internal("Failed reading file for diff: " + file.string())));
        }
        co_return R(make_diff_content(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size())));
    }
    const std::string text(path.as_str());
    auto finding = state->find_node_link(repository, text);
    auto found = co_await std::move(finding);
    // This error kind matters: read_or_empty in diff3_changes recognizes FileNotFound and can turn
    // it into empty text.
    if (!found || found.value().node == node::INVALID) {
        co_return R(Err(DiffError(drav_base::error::FileNotFound{text})));
    }
    auto resolving = state::resolve_link(found.value(), repository, state);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return R(Err(drav_error_set::forward_error<DiffError>(std::move(resolved).error(), kStateContext)));
    // From here on the node is read through the repository and state that the link resolved to.
    // These may differ from the ones passed in, so the content must be fetched from `owner` too.
    auto [owner, owner_state] = resolved.value();
    auto reading = owner_state->node(owner, found.value().node);
    auto read = co_await std::move(reading);
    if (!read) co_return R(Err(DiffError(drav_base::error::FileNotFound{text})));
    if (!read.value().is_file()) co_return R(Err(DiffError::internal("The given path is not a file: " + text)));
    auto content_repository = std::static_pointer_cast<immutable::ContentRepository>(owner);
    // The node records the content's size: a stored object claiming more is refused before it is read.
    immutable::ReadOptions options = immutable::read_options_from_repository(*content_repository);
    options.max_size = read.value().size;
    auto fetching = immutable::read(std::nullopt, options, content_repository, read.value().address);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return R(Err(drav_error_set::forward_error<DiffError>(std::move(fetched).error(), "Failed reading data for diff")));
    co_return R(make_diff_content(fetched.value().span()));
}

rt::Task<DiffResult<bool>> is_regular_on_disk(repository::RepositoryRef repository, const RelativePath& path) {
    auto root = repository->require_path();
    if (!root) co_return DiffResult<bool>(Err(DiffError(drav_base::error::InvalidArguments{root.error()})));
    const std::filesystem::path file = path.to_absolute_path(root.value());
    auto probing = util::fs::on_blocking_pool(
        [file] {
            // With the error_code overload a missing or inaccessible path does not throw; it
            // counts as "not a regular file".
            std::error_code error;
            return std::filesystem::is_regular_file(file, error);
        },
        false);
    co_return DiffResult<bool>(co_await std::move(probing));
}

// Whether both versions of a changed file hold the same bytes, as their content addresses
// tell (the working file is compared with the old version's content): a change of the
// executable bit alone reaches the diff with equal content.
rt::Task<DiffResult<bool>> same_content(const change::NodeChange& change, const StateRef& target,
                                        repository::RepositoryRef repository) {
    const drav_base::Hash& old_hash = change.from.address.hash;
    // Without an old hash there is nothing to compare with, so the contents count as different and
    // the binary note is still given.
    if (old_hash.is_zero()) co_return DiffResult<bool>(false);
    // With two revisions the recorded hashes decide, and no content is read.
    if (target) co_return DiffResult<bool>(old_hash == change.to.address.hash);
    if (!change.from.state || !node::is_link_to_node(change.from.node)) co_return DiffResult<bool>(false);
    // Against the working tree, the old node supplies the address and size with which the file on
    // disk is compared.
    auto reading = change.from.state->node(change.from.repository, change.from.node);
    auto read = co_await std::move(reading);
    if (!read) co_return DiffResult<bool>(Err(drav_error_set::forward_error<DiffError>(std::move(read).error(), kStateContext)));
    auto root = repository->require_path();
    if (!root) co_return DiffResult<bool>(Err(DiffError(drav_base::error::InvalidArguments{root.error()})));
    auto comparing = state::is_file_content_equal(change.from.repository, read.value().address,
                                                  change.path.to_absolute_path(root.value()), read.value().size);
    co_return DiffResult<bool>(co_await std::move(comparing));
}

// Two-way mode: each change in path order becomes one event.
rt::Task<Out> emit_unified_diffs(repository::RepositoryRef repository, std::vector<change::NodeChange> changes,
                                 StateRef source, StateRef target, std::uint64_t options) {
    // Sorted here because revision changes arrive in whatever order the walkers sent them.
    change::sort_by_path(changes);
    for (const auto& change : changes) {
        const std::string path(change.path.as_str());
        const bool old_file = change.from.flags.contains(node::NodeFlags::File);
        bool new_file = false;
        // For a revision the change itself says whether the new side is a file. For the working
        // tree the disk is asked, since the content will be read from there and the file may have
        // changed since the scan.
        if (target) {
            new_file = change.to.flags.contains(node::NodeFlags::File);
        } else {
            auto probing = is_regular_on_disk(repository, change.path);
            auto probed = co_await std::move(probing);
            if (!probed) co_return Out(Err(std::move(probed).error()));
            new_file = probed.value();
        }
        // Neither side is a file, as with a directory: there is no text to compare.
        if (!old_file && !new_file) continue;
        const std::string source_label = revision_label(path, source);
        const std::string target_label = target ? revision_label(path, target) : path;
        std::optional<std::string> old_text, new_text;
        // A binary file whose bytes did not change has nothing to note, as equal text has no
        // hunks.
        const auto binary_note = [&](std::int32_t code) -> rt::Task<DiffResult<void>> {
            // Only a file present on both sides can be unchanged; an added or deleted binary file
            // gets its note without a comparison. The closure refers to locals of this iteration,
            // so its task must be awaited before the iteration ends.
            if (old_file && new_file) {
                auto comparing = same_content(change, target, repository);
                auto same = co_await std::move(comparing);
                if (!same) co_return DiffResult<void>(Err(std::move(same).error()));
                if (same.value()) co_return DiffResult<void>();
            }
            emit_binary_diff(path, code);
            co_return DiffResult<void>();
        };
        if (old_file) {
            // A moved file's old version lies at its old path.
            auto reading = diff_read_file(source, repository, change.from_path ? *change.from_path : change.path);
            auto read = co_await std::move(reading);
            if (!read) co_return Out(Err(std::move(read).error()));
            old_text = std::move(read).value();
            // The old side is binary: the new side is not read at all. The code is 0 when both
            // sides exist and 2 when the file is gone, the same codes the text events below use.
            if (!old_text) {
                auto noting = binary_note(new_file ? 0 : 2);
                if (auto noted = co_await std::move(noting); !noted) co_return Out(Err(std::move(noted).error()));
                continue;
            }
        }
        if (new_file) {
            auto reading = diff_read_file(target, repository, change.path);
            auto read = co_await std::move(reading);
            if (!read) co_return Out(Err(std::move(read).error()));
            new_text = std::move(read).value();
            // A text file replaced by a binary one arrives here with code 0; a newly added binary
            // file has code 1.
            if (!new_text) {
                auto noting = binary_note(old_file ? 0 : 1);
                if (auto noted = co_await std::move(noting); !noted) co_return Out(Err(std::move(noted).error()));
                continue;
            }
        }
        // Both optionals that are dereferenced below hold text, since a binary side has already
        // left the iteration. The side that does not exist is given as empty text labelled
        // /dev/null, so an added file shows up as pure insertions.
        if (old_file && new_file) {
            emit_diff_event(*old_text, *new_text, source_label, target_label, path, 0, options);
        } else if (old_file) {
            emit_diff_event(*old_text, "", source_label, "/dev/null", path, 2, options);
        } else {
            emit_diff_event("", *new_text, "/dev/null", path, path, 1, options);
        }
    }
    co_return Out();
}


// Three-way mode: what merging the target into the source would do to each file.
rt::Task<Out> diff3_changes(std::vector<RelativePath> paths, repository::RepositoryRef repository, StateRef source,
                            StateRef target, std::uint64_t options) {
    // Two handles on the target: `target_changes` tells which files changed and takes part in the
    // ancestor search, while `target` stays null for the working tree so that contents are read
    // from disk.
    StateRef target_changes = target;
    if (!target) {
        // The working tree side: its changes are those of the working copy's own state, its
        // file contents those on disk.
        auto loading = state::State::deserialize_current_and_staged(repository);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Out(Err(drav_error_set::forward_error<DiffError>(std::move(loaded).error(), kStateContext)));
        // A staged revision, if there is one, takes the place of the current one.
        target_changes = loaded.value().staged ? loaded.value().staged : loaded.value().current;
    }
    const Hash source_hash = source->revision();
    const Hash target_hash = target_changes->revision();
    // The three-way comparison needs the revision both sides grew from; the contents of `base`
    // below are read from it.
    auto searching = merge::find_ancestor_revision(repository, target_hash, source_hash, Hash());
    const Hash base_hash = co_await std::move(searching);
    // The library's three-way comparison names the side merged in "source": here the target.
    auto comparing = merge::diff3_collect(repository, base_hash, target_hash, source_hash, merge::Diff3Options{});
    auto compared = co_await std::move(comparing);
    if (!compared) {
        co_return Out(Err(DiffError::internal_with_context(std::move(compared).error(), "Failed to calculate diff")));
    }
    auto loading_base = state::State::deserialize(repository, base_hash);
    auto base_loaded = co_await std::move(loading_base);
    if (!base_loaded) co_return Out(Err(drav_error_set::forward_error<DiffError>(std::move(base_loaded).error(), kStateContext)));
    StateRef base = base_loaded.value();
    // Paths are compared for equality, and an empty list selects everything.
    auto selected = [&](const RelativePath& path) {
        return paths.empty() || std::find(paths.begin(), paths.end(), path) != paths.end();
    };
    auto read_or_empty = [&](StateRef state, const RelativePath& path, bool present,
                             bool missing_is_empty) -> rt::Task<DiffResult<std::optional<std::string>>> {
        using R = DiffResult<std::optional<std::string>>;
        // An absent side becomes empty text, not an empty optional, because the latter would be
        // taken for binary content. The merge can then treat a file added on one side as an
        // insertion into nothing.
        if (!present) co_return R(std::optional<std::string>(std::string()));
        auto reading = diff_read_file(state, repository, path);
        auto read = co_await std::move(reading);
        // Other errors still pass through, so an unreadable source is not mistaken for a missing
        // one.
        if (!read && missing_is_empty && read.error().template get<drav_base::error::FileNotFound>()) {
            co_return R(std::optional<std::string>(std::string()));
        }
        co_return read;
    };
    // For example "target@7" for revision 7, or plain "target" for the working tree.
    const std::string target_marker = target ? "target@" + std::to_string(target->revision_number()) : "target";
    // Changes that the comparison settled without a conflict. Each describes the step from base to
    // target, so the source side is not part of it.
    for (const auto& change : compared.value().changes) {
        if (!selected(change.path)) continue;
        const std::string path(change.path.as_str());
        const bool base_file = change.from.flags.contains(node::NodeFlags::File);
        const bool target_file = change.to.flags.contains(node::NodeFlags::File);
        if (!base_file && !target_file) continue;
        // 0 when the file exists in both base and target, 2 when the target removed it, 1 when the
        // target added it.
        const std::int32_t code = base_file && target_file ? 0 : (base_file ? 2 : 1);
        auto b = co_await read_or_empty(base, change.path, base_file, false);
        if (!b) co_return Out(Err(std::move(b).error()));
        auto t = co_await read_or_empty(target, change.path, target_file, false);
        if (!t) co_return Out(Err(std::move(t).error()));
        // The change does not say whether the source has the file, so reading is simply tried and
        // a missing file counts as empty.
        auto s = co_await read_or_empty(source, change.path, true, true);
        if (!s) co_return Out(Err(std::move(s).error()));
        if (!b.value() || !t.value() || !s.value()) {
            emit_binary_diff(path, code);
            continue;
        }
        const std::string target_label = target ? revision_label(path, target) : path;
        // The source did not touch the file since the base, so merging would just take over the
        // target's version. The plain diff from base to target shows that without running a merge.
        if (*s.value() == *b.value()) {
            emit_diff_event(*b.value(), *t.value(), base_file ? revision_label(path, base) : "/dev/null",
                            target_file ? target_label : "/dev/null", path, code, options);
            continue;
        }
        // The argument order is base, source, target, the same as for the conflicts below;
        // swapping the last two would exchange "mine" and "theirs".
        auto merged = merge::merge3_text(*b.value(), *s.value(), *t.value());
        // The file comparison had settled this file, yet its text conflicts. The path is logged
        // and gets no event, while the remaining files are still handled.
        if (merged.conflicted()) {
            DRAV_LOG_WARN("drav_revision::file::diff", "Unexpected merge conflict for auto-resolved file " + path + ": skipping");
            DRAV_LOG_DEBUG("drav_revision::file::diff", "Conflict output: " + merged.text);
            continue;
        }
        // Both sides changed the file: the diff runs from the source to the merged text and so
        // shows just what the merge would add to the source.
        emit_diff_event(*s.value(), merged.text, revision_label(path, source), target_label + " (merged)", path, code,
                        options);
    }
    // Each conflict is a pair of changes from the same base: the step to the target and the step
    // to the source.
    for (const auto& [to_target, to_source] : compared.value().conflicts) {
        if (!selected(to_target.path)) continue;
        const std::string path(to_target.path.as_str());
        const bool base_file = to_target.from.flags.contains(node::NodeFlags::File);
        const bool target_file = to_target.to.flags.contains(node::NodeFlags::File);
        const bool source_file = to_source.to.flags.contains(node::NodeFlags::File);
        // Skipped when neither change has a file at either end, for instance when directories
        // conflict.
        if (!base_file && !target_file && !source_file && !to_source.from.flags.contains(node::NodeFlags::File)) continue;
        auto b = co_await read_or_empty(base, to_target.path, base_file, false);
        if (!b) co_return Out(Err(std::move(b).error()));
        // Here the pair does record whether the source has the file, so a FileNotFound is a real
        // error and is not turned into empty text.
        auto s = co_await read_or_empty(source, to_target.path, source_file, false);
        if (!s) co_return Out(Err(std::move(s).error()));
        auto t = co_await read_or_empty(target, to_target.path, target_file, false);
        if (!t) co_return Out(Err(std::move(t).error()));
        if (!b.value() || !t.value() || !s.value()) {
            emit_binary_diff(path, 0);
            continue;
        }
        // These names label the sides in the conflict output; "mine" is the source because it is
        // the side being merged into.
        merge::Merge3Labels labels;
        labels.base = "base@" + std::to_string(base->revision_number());
        labels.mine = "source@" + std::to_string(source->revision_number());
        labels.theirs = target_marker;
        auto merged = merge::merge3_text(*b.value(), *s.value(), *t.value(), labels);
        // A true conflict goes out as the full merged text with its conflict sections, since a
        // diff against it would be hard to read. If the texts merge after all, for example because
        // the edits lie in separate places, the usual diff from source to result is given.
        if (merged.conflicted()) {
            emit_text_event(path, std::move(merged.text), 0);
        } else {
            emit_diff_event(*s.value(), merged.text, *labels.mine, target_marker + " (merged)", path, 0, options);
        }
    }
    co_return Out();
}

}  // namespace

rt::Task<Out> diff(std::vector<RelativePath> paths, std::optional<std::string> source, std::optional<std::string> target,
                   std::uint64_t options, repository::RepositoryRef repository, bool diff3) {
    // An absent source means the current revision, which load_side supplies.
    auto loading_source = load_side(repository, source);
    auto source_state = co_await std::move(loading_source);
    if (!source_state) co_return Out(Err(std::move(source_state).error()));
    // Stays null when no target was named, which the functions below read as "the working tree".
    // Calling load_side without a text here would compare with the current revision instead.
    StateRef target_state;
    if (target) {
        auto loading_target = load_side(repository, target);
        auto loaded = co_await std::move(loading_target);
        if (!loaded) co_return Out(Err(std::move(loaded).error()));
        target_state = loaded.value();
    }
    // The three-way route finds its own changes, so nothing is collected for it beforehand.
    if (diff3) {
        auto merging = diff3_changes(std::move(paths), repository, source_state.value(), target_state, options);
        co_return co_await std::move(merging);
    }
    std::vector<change::NodeChange> changes;
    if (target_state) {
        auto collecting = revision_changes(repository, std::move(paths), source_state.value(), target_state);
        auto collected = co_await std::move(collecting);
        if (!collected) co_return Out(Err(std::move(collected).error()));
        changes = std::move(collected).value();
    } else {
        // Comparing with the working tree: the scan takes the source as the known state and, next
        // to it, the working copy's own staged or current state.
        auto loading = state::State::deserialize_current_and_staged(repository);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Out(Err(drav_error_set::forward_error<DiffError>(std::move(loaded).error(), kStateContext)));
        StateRef own = loaded.value().staged ? loaded.value().staged : loaded.value().current;
        std::optional<std::vector<RelativePath>> restricted;
        // As in revision_changes, an empty list has to become an absent one, or
        // diff_filesystem_paths would return no changes at all.
        if (!paths.empty()) restricted = std::move(paths);
        auto scanning = drav_revision::diff::diff_filesystem_paths(std::move(restricted), repository,
                                                                    source_state.value(), own);
        auto scanned = co_await std::move(scanning);
        if (!scanned) {
            co_return Out(Err(drav_error_set::forward_error<DiffError>(std::move(scanned).error(), "Failed to calculate diff")));
        }
        changes = std::move(scanned).value();
    }
    // Both ways of collecting end here; whether `target_state` is null tells the emitter where to
    // read the new contents.
    auto emitting = emit_unified_diffs(repository, std::move(changes), source_state.value(), target_state, options);
    co_return co_await std::move(emitting);
}

}  // namespace drav_revision::file::diff
