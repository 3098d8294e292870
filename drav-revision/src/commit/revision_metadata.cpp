// The metadata record of a new revision: the keys staged on the staged revision, the commit's
// own keys, then the caller's extra keys; and its write through the commit's tracker.
#include <cstdlib>

#include "drav_base/log/log.h"
#include "drav_revision/commit/steps.h"
#include "drav_revision/immutable/read.h"
#include "drav_revision/immutable/write.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/repository/config.h"
#include "drav_revision/util/time/retry.h"
#include "forward.h"

namespace drav_revision::commit {

namespace rt = drav_base::runtime;
using drav_base::Err;
using drav_base::Hash;
using metadata::Metadata;

namespace {

// The limit itself is allowed: a record of 1048576 bytes is written and one of 1048577 is refused.
constexpr std::size_t kMetadataLimit = 1'048'576;

// Digits only, one leading "+" allowed; no sign alone, no empty text, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
        // Tests before multiplying, so value cannot wrap: after 1844674407370955161 a digit 5
        // gives exactly UINT64_MAX and passes, while for 6 the bound drops to 1844674407370955160
        // and the text is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The identity the call acts as: the call's own, else the repository's configured one.
std::string call_identity(const RepositoryRef& repository) {
    auto context = interface::try_execution_context();
    if (context) {
        std::string given(interface::string_view(context->options().identity));
        if (!given.empty()) return given;
    }
    if (repository->path()) {
        // A config that fails to load is treated like one without an identity; the empty result
        // then makes prepare_commit_metadata ask the remote connection.
        auto config = repository::load_repository_config(*repository->path());
        if (config && config.value().identity) return *config.value().identity;
    }
    return {};
}

}  // namespace

// Works on the record handed in and sets the commit's own keys before the caller's, so a caller
// key named message is set after the commit's. The first bad value ends the call and no record is
// returned.
CommitTask<MetadataRef> prepare_commit_metadata(std::string message, std::vector<std::string> keys,
                                                std::vector<std::string> values, std::vector<std::uint8_t> formats,
                                                RepositoryRef repository, Metadata metadata,
                                                drav_base::Context branch) {
    using Out = CommitResult<MetadataRef>;
    const std::int64_t now = util::time::timestamp();
    const std::string identity = call_identity(repository);
    std::optional<std::string> changelist;
    // Copied at once, because the pointer from getenv may stop being valid when the environment
    // changes, and this coroutine can suspend before the use below.
    if (const char* value = std::getenv("DRAV_P4_CHANGELIST")) changelist = std::string(value);

    metadata.set_context("branch", branch);
    // A negative time becomes 0; cast directly, -1 would be stored as 18446744073709551615.
    metadata.set_u64("timestamp", static_cast<std::uint64_t>(now < 0 ? 0 : now));
    metadata.set_string("message", message);
    if (!identity.empty()) {
        metadata.set_string("created-by", identity);
        metadata.set_string("committed-by", identity);
    } else {
        // Without an identity the commit goes on only if there is no remote or the remote
        // connection has no identity either. A connection that carries one, or that fails for
        // another reason, gives MissingIdentity, and the connection's own error is dropped.
        auto connecting = repository->remote_connection();
        auto connection = co_await std::move(connecting);
        if (connection) {
            if (!connection.value()->identity.empty()) co_return Out(Err(CommitError(kinds::MissingIdentity{})));
        } else if (!connection.error().template get<kinds::NoRemote>()) {
            co_return Out(Err(CommitError(kinds::MissingIdentity{})));
        }
    }
    if (changelist && !changelist->empty()) metadata.set_string("p4-changelist", *changelist);

    // The shortest array bounds the loop, so surplus values or formats are ignored: two keys with
    // three values set two entries.
    for (std::size_t k = 0; k < keys.size() && k < values.size() && k < formats.size(); ++k) {
        const std::string& key = keys[k];
        const std::string& value = values[k];
        // These are the codes build_commit_metadata translates to, not the ones its caller passes;
        // from there only 5, 6, 254 and 255 arrive, and the last two end in the default case.
        switch (formats[k]) {
            case 5: {
                auto number = parse_u64(value);
                if (!number) {
                    co_return Out(Err(internal_text("invalid unsigned number: \"" + value + "\"",
                                                    "Failed setting revision metadata")));
                }
                metadata.set_u64(key, *number);
                break;
            }
            case 6: metadata.set_string(key, value); break;
            case 0:
            case 3: {
                auto context = drav_base::Context::from_str(value);
                if (!context) {
                    co_return Out(Err(internal_text("invalid context: \"" + value + "\"",
                                                    "Failed setting revision metadata")));
                }
                metadata.set_context(key, context.value());
                break;
            }
            default: co_return Out(Err(CommitError::internal("Unsupported metadata type")));
        }
    }
    co_return Out(std::make_shared<const Metadata>(std::move(metadata)));
}

// The array check comes before the staged metadata is read, so short arrays cost no load. The
// staged record becomes the base on which prepare_commit_metadata sets the rest; with a zero hash
// the base is an empty record.
CommitTask<MetadataRef> build_commit_metadata(std::string message, RepositoryRef repository, StateRef staged,
                                              drav_base::Context branch, ExtraMetadata extra) {
    using Out = CommitResult<MetadataRef>;
    // A short array from the caller would otherwise be read past its end.
    if (extra.values.size() < extra.keys.size() || extra.formats.size() < extra.keys.size()) {
        co_return Out(Err(CommitError(kinds::InvalidArguments{"metadata value or format array shorter than key array"})));
    }
    std::vector<std::uint8_t> formats;
    formats.reserve(extra.formats.size());
    for (std::uint32_t format : extra.formats) {
        // Comparing the full 32-bit number keeps large codes out: cut to eight bits, 261 would
        // turn into 5 and pass for a number. Codes other than 1 and 2 are refused later, and only
        // when a key uses them.
        formats.push_back(format == 0 ? 255 : format == 1 ? 5 : format == 2 ? 6 : 254);
    }
    Metadata base;
    const Hash staged_metadata = staged->metadata_hash();
    if (!staged_metadata.is_zero()) {
        auto loading = load_revision_metadata(repository, staged_metadata);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(loaded).error(), "Failed to deserialize metadata")));
        base = std::move(loaded).value();
    }
    auto preparing = prepare_commit_metadata(std::move(message), std::move(extra.keys), std::move(extra.values),
                                             std::move(formats), std::move(repository), std::move(base), branch);
    co_return co_await std::move(preparing);
}

// The record is held by reference across the write, so the caller must keep it alive until the
// task ends. A record without entries gives the zero hash, which load_revision_metadata turns back
// into an empty record.
CommitTask<Hash> write_commit_metadata(const Metadata& record, RepositoryRef repository, TrackerRef tracker) {
    using Out = CommitResult<Hash>;
    // A record whose keys were all removed keeps its header; it is stored as no metadata, as
    // a record never set.
    bool any_entry = false;
    record.walk([&](metadata::Bytes, metadata::Bytes, metadata::MetadataValueType) { any_entry = true; });
    if (!any_entry) co_return Out(Hash());
    const std::vector<std::uint8_t>& bytes = record.bytes();
    if (bytes.size() > kMetadataLimit) {
        co_return Out(Err(CommitError::internal(
            "metadata size " + std::to_string(bytes.size()) + " exceeds " + std::to_string(kMetadataLimit) +
            " byte limit; store large values as separate blobs and reference them via hash")));
    }
    // The tracked write may still run after this coroutine returns, so it gets its own copy of the
    // bytes.
    auto shared = drav_storage::SharedBytes::copy_of(std::span<const std::uint8_t>(bytes));
    auto options = immutable::write_options_from_repository(*repository);
    // The history of the working copy reads it; it stays local after its upload.
    options.keep_local = true;
    auto writing = immutable::write_with_tracker(repository, std::move(shared), drav_base::Context(), options,
                                                 std::move(tracker));
    auto written = co_await std::move(writing);
    if (!written) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(written).error(), "writing metadata")));
    // The hash alone is enough to find the record again, as load_revision_metadata builds a
    // zero-context address from it. A write failing in the background shows up when the commit
    // awaits the tracker.
    co_return Out(written.value().first.hash);
}

CommitTask<Metadata> load_revision_metadata(RepositoryRef repository, Hash hash) {
    using Out = CommitResult<Metadata>;
    if (hash.is_zero()) co_return Out(Metadata());
    auto options = immutable::read_options_from_repository(*repository);
    auto reading = immutable::read(std::nullopt, options, repository, drav_base::Address::zero_context_hash(hash));
    auto read = co_await std::move(reading);
    if (!read) co_return Out(Err(drav_error_set::forward_error<CommitError>(std::move(read).error(), "reading metadata")));
    const auto span = read.value().span();
    if (!Metadata::check_header(span)) co_return Out(Err(CommitError::internal("metadata blob is corrupt")));
    // The span only views the buffer held by the read result, so the returned record gets its own
    // bytes.
    co_return Out(Metadata::from_bytes(std::vector<std::uint8_t>(span.begin(), span.end())));
}

}  // namespace drav_revision::commit
