/*
 * Unpacks the key/value metadata blob of a revision and reports one revision to the caller as a
 * series of events. The reporting settles on a hash first, from the given text or the current
 * anchor, then loads that state and sends the main event, the stored metadata and, on request, an
 * event for each delta record. Events go out while data is still being read, so an error met late
 * in the delta follows events already sent.
 */
#include "drav_revision/revision/info.h"

#include <cstring>

#include "drav_revision/anchor/anchors.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/revision/events.h"
#include "drav_revision/revision/resolve.h"
#include "drav_revision/state/delta.h"
#include "drav_revision/state/state.h"

namespace drav_revision::revision {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using Out = drav_base::Result<void, InfoError>;

namespace {

// Copies in the host's byte order. memcpy is needed because entries are packed, so an offset may
// be unaligned. The caller must make sure that at + 4 lies within the span.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// The lead byte gives the number of continuation bytes and the first payload bits; each
// continuation byte adds six more. E2 82 AC builds 0x2, then 0x82, then 0x20AC, which is accepted.
bool is_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t c = bytes[i];
        std::size_t extra = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // The last byte needed is at i + extra. With 3 bytes in all, i = 1 and extra = 2, that is
        // index 3, so the sequence is cut short and must not be read.
        if (i + extra >= bytes.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        // The smallest code that needs this length, which turns away overlong forms: C0 80 decodes
        // to 0, below 0x80. The upper bound matters too, since F4 90 80 80 fits the bit pattern
        // yet gives 0x110000.
        const std::uint32_t least = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::optional<std::string> utf8_text(std::span<const std::uint8_t> value) {
    if (!is_utf8(value)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(value.data()), value.size());
}

}  // namespace

// Entries start at offset 8, each a 12-byte header, the key, then the value. The header opens with
// the two lengths; its last four bytes are skipped. A "branch" key with a 16-byte value has its
// key at 20, its value at 26 and ends at 42. Unknown keys are passed over, and for a repeated key
// the later usable value wins.
RevisionMetadata RevisionMetadata::from_bytes(std::span<const std::uint8_t> blob) {
    RevisionMetadata out;
    if (blob.size() <= 20) return out;
    std::size_t header = 8;
    while (header + 12 < blob.size()) {
        const std::size_t key_len = read_u32(blob, header);
        const std::size_t value_len = read_u32(blob, header + 4);
        const std::size_t key_start = header + 12;
        const std::size_t value_start = key_start + key_len;
        const std::size_t end = value_start + value_len;
        // Has to come before the subspan calls, which are undefined for ranges out of bounds.
        // Fields read from earlier entries stay in the result.
        if (key_len > blob.size() || value_len > blob.size() || end > blob.size()) break;  // runs past the end
        const auto key_bytes = blob.subspan(key_start, key_len);
        const auto value = blob.subspan(value_start, value_len);
        if (auto key = utf8_text(key_bytes)) {
            if (*key == "message") {
                // A message that is not UTF-8 still shows up as a placeholder, while the other
                // text fields are then left empty, as if their key were absent.
                out.message = utf8_text(value).value_or("<binary>");
            } else if (*key == "created-by") {
                out.created_by = utf8_text(value);
            } else if (*key == "committed-by") {
                out.committed_by = utf8_text(value);
            } else if (*key == "reviewed-by") {
                out.reviewed_by = utf8_text(value);
            } else if (*key == "merged-by") {
                out.merged_by = utf8_text(value);
            } else if (*key == "p4-changelist") {
                out.p4_changelist = utf8_text(value);
            } else if (*key == "change-request") {
                out.change_request = utf8_text(value);
            } else if (*key == "timestamp") {
                // Fixed-size values are copied only at their exact width; any other length leaves
                // the field as it was.
                if (value.size() == 8) std::memcpy(&out.timestamp, value.data(), 8);
            } else if (*key == "branch") {
                if (value.size() == 16) std::memcpy(out.branch.bytes.data(), value.data(), 16);
            } else if (*key == "cherry-picked-from") {
                if (value.size() == 32) std::memcpy(out.cherry_picked_from.bytes.data(), value.data(), 32);
            } else if (*key == "reverted-from") {
                if (value.size() == 32) std::memcpy(out.reverted_from.bytes.data(), value.data(), 32);
            }
        }
        // Even with both lengths zero, end is 12 past header, so the loop always advances.
        header = end;
    }
    return out;
}

rt::Task<Out> info(repository::RepositoryRef repository, std::optional<std::string> revision, bool delta,
                   bool metadata) {
    Hash hash;
    if (revision) {
        auto resolving = resolve_for_call(repository, *revision);
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return Out(Err(drav_error_set::forward_error<InfoError>(std::move(resolved).error(), "invalid revision")));
        hash = resolved.value();
    } else {
        // Only this path needs a working copy: with no revision named, the state recorded in its
        // anchor is reported.
        auto* working_copy = repository->working_copy();
        if (!working_copy) {
            co_return Out(Err(InfoError::internal_with_context(
                drav_error_set::Internal::msg("repository context has no working-tree path"), "deserializing current anchor")));
        }
        auto loading = anchor::load_current_anchor(*working_copy);
        auto anchored = co_await std::move(loading);
        if (!anchored) {
            co_return Out(Err(drav_error_set::forward_error<InfoError>(std::move(anchored).error(), "deserializing current anchor")));
        }
        hash = anchored.value().state;
    }
    auto loading = state::State::deserialize(repository, hash);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return Out(Err(drav_error_set::forward_error<InfoError>(std::move(loaded).error(), "deserializing state")));
    auto state = std::move(loaded).value();

    DravRevisionInfoEventData data{};
    const drav_base::Context id = repository->id();
    const Hash self = state->parent_self();
    const Hash other = state->parent_other();
    const Hash revision_hash = state->revision();
    std::copy(id.bytes.begin(), id.bytes.end(), data.repository_id);
    std::copy(revision_hash.bytes.begin(), revision_hash.bytes.end(), data.revision);
    data.revision_number = state->revision_number();
    std::copy(self.bytes.begin(), self.bytes.end(), data.parent_self);
    std::copy(other.bytes.begin(), other.bytes.end(), data.parent_other);
    interface::send_event(interface::Event::make(DRAV_EVENT_REVISION_INFO, data));

    // The revision's own metadata is sent whatever the flags say; a blob that cannot be read
    // only leaves its events out.
    auto sending = send_stored_metadata(repository, state->metadata_hash());
    (void)co_await std::move(sending);
    // Either flag leads on into the delta: metadata without delta still sends the delta events,
    // each followed by that node's metadata.
    if (!delta && !metadata) co_return Out();

    auto reading = state->delta_block(repository);
    auto block = co_await std::move(reading);
    if (!block) co_return Out();
    // Loaded at the first deletion and reused for later ones, so a revision that deletes nothing
    // does not open its parent here.
    std::shared_ptr<state::State> parent;
    for (const auto& record : state::delta_records(block.value())) {
        const bool deleted = record.action == static_cast<std::uint16_t>(state::DeltaAction::Delete);
        std::shared_ptr<state::State> holder = state;
        // A deleted node is gone from this state, so its path, kind and metadata are read from the
        // first parent's state.
        if (deleted) {
            if (!parent) {
                auto opening = state::State::deserialize(repository, self);
                auto opened = co_await std::move(opening);
                if (!opened) co_return Out(Err(drav_error_set::forward_error<InfoError>(std::move(opened).error(), "deserializing state")));
                parent = std::move(opened).value();
            }
            holder = parent;
        }
        auto pathing = holder->node_path(repository, record.node);
        auto path = co_await std::move(pathing);
        if (!path) co_return Out(Err(drav_error_set::forward_error<InfoError>(std::move(path).error(), "accessing node path")));
        auto noding = holder->node(repository, record.node);
        auto node = co_await std::move(noding);
        if (!node) co_return Out(Err(drav_error_set::forward_error<InfoError>(std::move(node).error(), "accessing node block")));

        DravRevisionInfoDeltaEventData entry{};
        entry.path = interface::string_from(path.value());
        // A deletion reports size 0 although the parent's node is at hand. Below, action codes
        // outside 1 to 4 are sent as 0.
        entry.size = deleted ? 0 : node.value().size;
        entry.action = record.action >= 1 && record.action <= 4 ? record.action : 0;
        entry.modified = (record.bits & state::delta_bits::ContentModified) != 0 ? 1 : 0;
        entry.merged = (record.bits & state::delta_bits::Merge) != 0 ? 1 : 0;
        entry.is_file = node.value().is_file() ? 1 : 0;
        interface::send_event(interface::Event::make(DRAV_EVENT_REVISION_INFO_DELTA, entry));

        if (metadata) {
            // File metadata is addressed in blocks of 512 nodes: node 1300 is slot 276 of block 2.
            auto blocking = holder->block_file_metadata(repository, record.node / 512);
            auto file_block = co_await std::move(blocking);
            if (!file_block) {
                co_return Out(Err(drav_error_set::forward_error<InfoError>(std::move(file_block).error(),
                                                                            "deserializing metadata block")));
            }
            const Hash file_metadata = file_block.value()->node(record.node % 512).metadata;
            auto file_sending = send_stored_metadata(repository, file_metadata);
            (void)co_await std::move(file_sending);
        }
    }
    co_return Out();
}

}  // namespace drav_revision::revision
