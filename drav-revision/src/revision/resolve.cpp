/*
 * Turns revision text such as a full hash, a hash prefix or branch@number, with an optional
 * ~offset, into one hash. Parsing is pure and comes first; the parsed form then picks the lookup,
 * which may use the remote, the local latest or the prefix search as the call's options allow.
 * Lookups hand back a zero hash for "nothing found", and only resolve turns that into an error
 * naming the whole specifier. The offset is applied last, walking first parents from the hash
 * found.
 */
#include "drav_revision/revision/resolve.h"

#include <algorithm>
#include <cctype>

#include "drav.h"
#include "drav_base/log/log.h"
#include "drav_revision/anchor/anchors.h"
#include "drav_revision/branch/records.h"
#include "drav_revision/branch/resolve.h"
#include "drav_revision/history/branch_point.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/execution_context.h"
#include "drav_revision/state/state.h"
#include "drav_revision/switch/find.h"
#include "lookup_walk.h"
#include "remote_revision.h"

// An explicit specialization must be declared before anything that would instantiate the template
// for this type, so it stands ahead of the code that sends the event.
template <>
struct drav_revision::interface::RecordFields<DravRevisionResolveEventData> {
    static constexpr std::string_view name = "DravRevisionResolveEventData";
    static constexpr auto fields = std::make_tuple(field("signature", &DravRevisionResolveEventData::signature));
};

namespace drav_revision::revision {

namespace rt = drav_base::runtime;
using drav_base::Context;
using drav_base::Err;
using drav_base::Hash;
using HashResult = drav_base::Result<Hash, ResolveError>;

namespace {

constexpr const char* kTarget = "drav_revision::revision";

// Empty text passes, as all_of is true for an empty range. The lambda takes unsigned char because
// isxdigit is undefined for negative values.
bool all_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// "latest" and "head" in any letter case, compared after upper-casing. Of the characters that
// are not ASCII only the long s upper-cases into a letter of these words ("S"), so it is folded
// too; every other non-ASCII character leaves the text unequal.
bool is_latest_word(std::string_view text) {
    std::string upper;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The long s is the two bytes C5 BF in UTF-8, so the second one is skipped as well; the
        // size test keeps a trailing C5 from reading past the end.
        if (c == 0xC5 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF) {
            upper.push_back('S');
            ++i;
            continue;
        }
        upper.push_back(static_cast<char>(c < 0x80 ? std::toupper(c) : c));
    }
    return upper == "LATEST" || upper == "HEAD";
}

ResolveError not_found(const std::string& specifier) {
    return ResolveError(kinds::RevisionNotFound{specifier});
}

// Does nothing outside an execution context. A lookup by number passes no signature, which is sent
// as a null string of length 0; a prefix lookup passes its text and the number 0.
void send_resolve_event(const Context& repository, const Context& branch, std::optional<std::string_view> signature,
                        std::uint64_t number, RevisionSource source) {
    if (!interface::try_execution_context()) return;
    DravRevisionResolveEventData data{};
    std::copy(repository.bytes.begin(), repository.bytes.end(), data.repository_id);
    std::copy(branch.bytes.begin(), branch.bytes.end(), data.branch_id);
    data.signature = signature ? interface::string_from(*signature) : DravString{nullptr, 0};
    data.revision_number = number;
    data.remote_allowed = source != RevisionSource::LocalOnly ? 1 : 0;
    data.local_allowed = source != RevisionSource::RemoteOnly ? 1 : 0;
    interface::send_event(interface::Event::make(DRAV_EVENT_REVISION_RESOLVE, data));
}

std::string quote_text(std::string_view text) { return drav_base::error::debug_quote(text); }

}  // namespace

// Accepts a single leading plus sign and then decimal digits only, so "+7" is 7 while "+", "++7"
// and "-7" give nothing. Leading zeros are allowed.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the value cannot wrap. At 1844674407370955161 the digit 5
        // still fits and gives UINT64_MAX; for the digit 6 the limit drops to 1844674407370955160
        // and the text is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The offset is cut off at the first '~' before the body is looked at, so "main@12~3" becomes
// branch "main", number 12, offset 3. Errors carry the whole text, not the part that failed.
drav_base::Result<Specifier, ResolveError> parse_specifier(std::string_view text) {
    using Out = drav_base::Result<Specifier, ResolveError>;
    const std::string whole(text);
    Specifier parsed;
    const std::size_t tilde = text.find('~');
    parsed.body = std::string(text.substr(0, tilde));
    if (tilde != std::string_view::npos) {
        const std::string_view after = text.substr(tilde + 1);
        if (after.empty()) {
            // A bare tilde means one step back, so "main@latest~" equals "main@latest~1".
            parsed.offset = 1;
        } else if (auto number = parse_number(after)) {
            parsed.offset = *number;
        } else {
            DRAV_LOG_DEBUG(kTarget, "Malformed revision offset " + quote_text(after) + ": invalid digit found in string");
            return Out(Err(not_found(whole)));
        }
    }
    const std::string& body = parsed.body;
    // Must be tested ahead of the prefix form, which would also accept 64 hex digits and start a
    // search for a hash that is already complete.
    if (body.size() == 64 && all_hex(body)) {
        auto hash = Hash::from_str(body);
        if (!hash) {
            DRAV_LOG_DEBUG(kTarget, "Malformed revision signature " + quote_text(body) + ": invalid hex");
            return Out(Err(not_found(whole)));
        }
        parsed.form = Specifier::FullHash{hash.value()};
        return Out(std::move(parsed));
    }
    // Splits at the first '@'. An empty branch, as in "@5", is kept and later stands for the
    // current anchor's branch; "a@b@3" fails because "b@3" is not a number.
    if (const std::size_t at = body.find('@'); at != std::string::npos) {
        std::string branch = body.substr(0, at);
        const std::string revision = body.substr(at + 1);
        if (is_latest_word(revision)) {
            parsed.form = Specifier::Latest{std::move(branch)};
        } else if (auto number = parse_number(revision)) {
            parsed.form = Specifier::Number{std::move(branch), *number};
        } else {
            DRAV_LOG_DEBUG(kTarget, "Invalid revision number " + quote_text(revision) + ": invalid digit found in string");
            return Out(Err(not_found(whole)));
        }
        return Out(std::move(parsed));
    }
    if (!all_hex(body)) return Out(Err(not_found(whole)));
    parsed.form = Specifier::Prefix{body};
    return Out(std::move(parsed));
}

// Offline and local win over remote when several are set. Without an execution context nothing is
// restricted.
RevisionSource source_of_call() {
    auto context = interface::try_execution_context();
    if (!context) return RevisionSource::Any;
    const auto& options = context->options();
    if (options.offline != 0 || options.local != 0) return RevisionSource::LocalOnly;
    if (options.remote != 0) return RevisionSource::RemoteOnly;
    return RevisionSource::Any;
}

// A limit of 0 in the options means that none was set.
std::optional<std::uint32_t> search_limit_of_call() {
    auto context = interface::try_execution_context();
    if (!context || context->options().search_limit == 0) return std::nullopt;
    return context->options().search_limit;
}

namespace {

// The branch id a branch form names: its text resolved, or the current anchor's branch.
rt::Task<drav_base::Result<Context, ResolveError>> branch_of(repository::RepositoryRef repository,
                                                            const std::string& branch, const std::string& specifier) {
    using Out = drav_base::Result<Context, ResolveError>;
    if (branch.empty()) {
        auto* working_copy = repository->working_copy();
        if (!working_copy) {
            co_return Out(Err(ResolveError::internal_with_context(
                drav_error_set::Internal::msg("repository context has no working-tree path"), "Failed deserializing anchor")));
        }
        auto loading = anchor::load_current_anchor(*working_copy);
        auto anchored = co_await std::move(loading);
        if (!anchored) {
            co_return Out(Err(drav_error_set::forward_error<ResolveError>(std::move(anchored).error(),
                                                                           "Failed deserializing anchor")));
        }
        co_return Out(anchored.value().branch);
    }
    auto resolving = branch::resolve(repository, branch);
    auto resolved = co_await std::move(resolving);
    if (resolved) co_return Out(resolved.value());
    auto matched = std::move(resolved).error().into_matched("Invalid branch specifier");
    // An unknown branch is reported as a revision not found, with the user's full specifier; other
    // errors keep their own kind.
    if (std::holds_alternative<drav_error_set::Traced<kinds::BranchNotFound>>(matched)) co_return Out(Err(not_found(specifier)));
    co_return Out(Err(drav_error_set::forward_matched<ResolveError>(std::move(matched))));
}

// Collects the latest hash of each permitted side first, since both forms need them. A side that
// is not permitted stays empty, which also switches off its later steps. The result may be a zero
// hash, which the caller has to check.
rt::Task<HashResult> resolve_branch_form(repository::RepositoryRef repository, const Specifier& parsed,
                                         const std::string& specifier, RevisionSource source) {
    const bool remote_allowed = source != RevisionSource::LocalOnly;
    const bool local_allowed = source != RevisionSource::RemoteOnly;
    const bool latest = std::holds_alternative<Specifier::Latest>(parsed.form);
    const std::string& branch_text =
        latest ? std::get<Specifier::Latest>(parsed.form).branch : std::get<Specifier::Number>(parsed.form).branch;
    DRAV_LOG_DEBUG(kTarget, "Resolving branch " + quote_text(branch_text) + " signature " + quote_text(parsed.body));
    auto finding = branch_of(repository, branch_text, specifier);
    auto found = co_await std::move(finding);
    if (!found) co_return HashResult(Err(std::move(found).error()));
    const Context branch = found.value();

    std::optional<Hash> remote;
    if (remote_allowed) {
        auto asking = detail::remote_latest(repository, branch);
        remote = co_await std::move(asking);
    }
    std::optional<Hash> local;
    if (local_allowed) {
        auto loading = branch::load_latest(repository, branch);
        // A failed load and a zero latest both count as having no local side, not as an error.
        if (auto loaded = co_await std::move(loading); loaded && !loaded.value().is_zero()) local = loaded.value();
    }

    Hash result;
    if (latest) {
        if (local && remote && *local != *remote) {
            // The remote is passed first, so a_only belongs to it and b_only to the local side. If
            // the remote has two revisions more and the local side none of its own, the remote is
            // used; once the local side has its own, local wins.
            auto searching = history::find_branch_point(repository, *remote, *local);
            auto point = co_await std::move(searching);
            if (!point) {
                DRAV_LOG_DEBUG(kTarget, "Failed to find branch point between local " + local->to_string() + " and remote " +
                                            remote->to_string() + ", falling back to local: " + point.error().message());
                result = *local;
            } else if (point.value().b_only.empty() && !point.value().a_only.empty()) {
                DRAV_LOG_DEBUG(kTarget, "Remote latest " + remote->to_string() + " is ahead of local latest " +
                                            local->to_string() + " and convergent, using remote");
                result = *remote;
            } else {
                result = *local;
            }
        } else if (local) {
            result = *local;
        } else if (remote) {
            result = *remote;
        }
    } else {
        const std::uint64_t number = std::get<Specifier::Number>(parsed.form).number;
        send_resolve_event(repository->id(), branch, std::nullopt, number, source);
        if (remote_allowed) {
            auto listing = detail::remote_revision_by_number(repository, branch, number);
            if (auto listed = co_await std::move(listing)) {
                DRAV_LOG_DEBUG(kTarget, "response revision " + listed->to_string());
                result = *listed;
            }
        }
        // Next source if the list gave nothing: the walk back from the remote's latest, then the
        // one from the local latest. Each step runs only while result is still zero, so the order
        // sets the priority.
        if (result.is_zero() && remote) {
            auto walking = detail::revision_by_number(repository, *remote, number);
            if (auto walked = co_await std::move(walking)) result = *walked;
        }
        if (result.is_zero() && local) {
            auto walking = detail::revision_by_number(repository, *local, number);
            if (auto walked = co_await std::move(walking)) result = *walked;
        }
    }
    if (!result.is_zero()) DRAV_LOG_DEBUG(kTarget, "Resolved to branch " + branch.to_string() + " revision " + result.to_string());
    co_return HashResult(result);
}

rt::Task<HashResult> resolve_prefix(std::optional<std::uint32_t> search_limit, repository::RepositoryRef repository,
                                    const std::string& body, RevisionSource source) {
    auto* working_copy = repository->working_copy();
    if (!working_copy) {
        co_return HashResult(Err(ResolveError::internal_with_context(
            drav_error_set::Internal::msg("repository context has no working-tree path"), "Failed deserializing anchor")));
    }
    auto loading = anchor::load_current_anchor(*working_copy);
    auto anchored = co_await std::move(loading);
    if (!anchored) {
        co_return HashResult(Err(
            drav_error_set::forward_error<ResolveError>(std::move(anchored).error(), "Failed deserializing anchor")));
    }
    const Context branch = anchored.value().branch;
    // Bodies of 64 hex digits were taken as full hashes, so this holds back the event only for
    // longer ones; the search below still runs for them.
    if (body.size() <= 63) send_resolve_event(repository->id(), branch, std::string_view(body), 0, source);
    std::optional<std::uint64_t> limit;
    if (search_limit) limit = *search_limit;
    auto searching = find::revision_by_string(limit, repository, body, branch);
    auto found = co_await std::move(searching);
    // A search error is folded into "nothing found", so the caller reports the specifier as not
    // found.
    if (!found) co_return HashResult(Hash());
    DRAV_LOG_DEBUG(kTarget, "Resolved partial match revision " + found.value().to_string());
    co_return HashResult(found.value());
}

}  // namespace

rt::Task<HashResult> resolve(std::optional<std::uint32_t> search_limit, repository::RepositoryRef repository,
                             std::string specifier, RevisionSource source) {
    auto parsed = parse_specifier(specifier);
    if (!parsed) co_return HashResult(Err(std::move(parsed).error()));
    const Specifier& wanted = parsed.value();
    DRAV_LOG_DEBUG(kTarget, "Resolving signature " + quote_text(wanted.body) + ", offset " +
                                (wanted.offset ? "Some(" + std::to_string(*wanted.offset) + ")" : std::string("None")));
    Hash result;
    if (auto* full = std::get_if<Specifier::FullHash>(&wanted.form)) {
        DRAV_LOG_DEBUG(kTarget, "Resolved direct hash signature: " + full->hash.to_string());
        result = full->hash;
    } else if (auto* prefix = std::get_if<Specifier::Prefix>(&wanted.form)) {
        auto resolving = resolve_prefix(search_limit, repository, prefix->hex, source);
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return resolved;
        result = resolved.value();
    } else {
        // The callee holds references to wanted and specifier while suspended. Both live in this
        // coroutine's frame, which lasts until the await is done.
        auto resolving = resolve_branch_form(repository, wanted, specifier, source);
        auto resolved = co_await std::move(resolving);
        if (!resolved) co_return resolved;
        result = resolved.value();
    }
    // Checked before the walk, so that a zero hash is not loaded as a state. A full hash without
    // an offset is returned without loading its state.
    if (result.is_zero()) co_return HashResult(Err(not_found(specifier)));
    // An offset of 3 loads three states and takes the first parent of each; 0 or no offset leaves
    // the hash alone. Running out of parents is an error even on the last step, which also ends
    // the loop early for huge offsets.
    for (std::uint64_t step = 0; wanted.offset && step < *wanted.offset; ++step) {
        auto loading = state::State::deserialize(repository, result);
        auto loaded = co_await std::move(loading);
        if (!loaded) co_return HashResult(Err(drav_error_set::forward_error<ResolveError>(std::move(loaded).error(),
                                                                                        "walking revision offset")));
        result = loaded.value()->parent_self();
        if (result.is_zero()) co_return HashResult(Err(not_found(specifier)));
    }
    co_return HashResult(result);
}

// Not a coroutine itself: the limit and source are read from the execution context at the moment
// of the call, not when the returned task runs.
rt::Task<HashResult> resolve_for_call(repository::RepositoryRef repository, std::string specifier) {
    return resolve(search_limit_of_call(), std::move(repository), std::move(specifier), source_of_call());
}

}  // namespace drav_revision::revision
