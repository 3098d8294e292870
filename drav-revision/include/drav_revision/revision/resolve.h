#pragma once
// A revision named by a caller's text, as the hash of one revision. The forms:
//
//   <64 hex digits>          that hash, not looked up
//   <branch>@latest | @head  the branch's latest revision (local, or the remote's when it is
//                            ahead of the local one on the same line)
//   <branch>@<number>        the branch's revision with that revision number
//   @latest, @<number>       the same on the working copy's branch
//   <hex digits>             the first revision found whose hash begins with them
//   <any form>~[<number>]    that many first-parent steps back ("~" alone: one)
//
// The text is split at its first "~", then at its first "@"; it is neither trimmed nor
// case-folded as a whole. Every failure to find names the whole text: "revision not found: X".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/repository/context.h"
#include "drav_revision/revision/errors.h"

namespace drav_revision::revision {

// Where resolution may look: local records and the remote, only the remote, or only local.
enum class RevisionSource : std::uint8_t { Any = 0, RemoteOnly = 1, LocalOnly = 2 };

// An unsigned 64-bit decimal: an optional "+", then one or more digits; nothing else.
std::optional<std::uint64_t> parse_number(std::string_view text);

// The parsed text, before anything is looked up.
struct Specifier {
    struct FullHash {
        drav_base::Hash hash;
    };
    struct Latest {
        std::string branch;  // empty: the working copy's branch
    };
    struct Number {
        std::string branch;  // empty: the working copy's branch
        std::uint64_t number = 0;
    };
    struct Prefix {
        std::string hex;
    };
    std::string body;
    std::optional<std::uint64_t> offset;
    std::variant<FullHash, Latest, Number, Prefix> form;
};

// The parse, or RevisionNotFound naming the text (a bad offset, a bad revision number, a body
// without "@" that is not hexadecimal).
drav_base::Result<Specifier, ResolveError> parse_specifier(std::string_view text);

// The source mode and search limit of the running call (its offline, local and remote flags).
RevisionSource source_of_call();
std::optional<std::uint32_t> search_limit_of_call();

// Resolves the text. Sends kind 175 for the revision-number and partial-hash forms. Runs inside
// a call's execution context.
drav_base::runtime::Task<drav_base::Result<drav_base::Hash, ResolveError>> resolve(
    std::optional<std::uint32_t> search_limit, repository::RepositoryRef repository, std::string specifier,
    RevisionSource source);

// The same with the running call's search limit and source mode.
drav_base::runtime::Task<drav_base::Result<drav_base::Hash, ResolveError>> resolve_for_call(
    repository::RepositoryRef repository, std::string specifier);

}  // namespace drav_revision::revision
