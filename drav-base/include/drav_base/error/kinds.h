#pragma once
// The fixed vocabulary of failures from which every operation's error set is built.
// Each kind is its own small value type, built in place by the failing code. Its
// message() is the exact text a caller finally receives in a failed call's error event
// (wording and capitalisation are part of the interface); debug() is the structure
// dump used in diagnostics (debug(true) is the multi-line form).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "drav_base/types/hash.h"

namespace drav_base::error {

// Debug quoting of a text: enclosing double quotes, with \" \\ \n \r \t \0 and \u{..}
// escapes for other control characters.
std::string debug_quote(std::string_view text);

#define DRAV_BASE_EMPTY_KIND(Kind)                      \
  struct Kind {                                         \
    static constexpr std::string_view kName = #Kind;    \
    std::string message() const;                        \
    std::string debug(bool = false) const { return std::string(kName); } \
  };

#define DRAV_BASE_TEXT_KIND(Kind, field)                \
  struct Kind {                                         \
    static constexpr std::string_view kName = #Kind;    \
    std::string field;                                  \
    std::string message() const;                        \
    std::string debug(bool pretty = false) const;       \
  };

DRAV_BASE_EMPTY_KIND(NoRemote)
DRAV_BASE_EMPTY_KIND(NotFound)
DRAV_BASE_EMPTY_KIND(SlowDown)
DRAV_BASE_EMPTY_KIND(Divergent)
DRAV_BASE_EMPTY_KIND(Maintenance)
DRAV_BASE_EMPTY_KIND(Disconnected)
DRAV_BASE_EMPTY_KIND(LinkNotFound)
DRAV_BASE_EMPTY_KIND(LockNotFound)
DRAV_BASE_EMPTY_KIND(LockNotOwned)
DRAV_BASE_EMPTY_KIND(NodeNotFound)
DRAV_BASE_EMPTY_KIND(AlreadyLinked)
DRAV_BASE_EMPTY_KIND(LayerNotFound)
DRAV_BASE_EMPTY_KIND(NotAuthorized)
DRAV_BASE_EMPTY_KIND(NothingStaged)
DRAV_BASE_EMPTY_KIND(TokenNotFound)
DRAV_BASE_EMPTY_KIND(WriteRequired)
DRAV_BASE_EMPTY_KIND(BranchAdvanced)
DRAV_BASE_EMPTY_KIND(MissingIdentity)
DRAV_BASE_EMPTY_KIND(NotAuthenticated)
DRAV_BASE_EMPTY_KIND(IdenticalMetadata)
DRAV_BASE_EMPTY_KIND(LocalModifications)
DRAV_BASE_EMPTY_KIND(MaxHistorySearchDepth)

DRAV_BASE_TEXT_KIND(Conflict, path)
DRAV_BASE_TEXT_KIND(NotALink, path)
DRAV_BASE_TEXT_KIND(NotALayer, path)
DRAV_BASE_TEXT_KIND(Oversized, context)
DRAV_BASE_TEXT_KIND(InvalidPath, path)
DRAV_BASE_TEXT_KIND(FileNotFound, resource)
DRAV_BASE_TEXT_KIND(NotConnected, reason)
DRAV_BASE_TEXT_KIND(NotSupported, operation)
DRAV_BASE_TEXT_KIND(DeleteCurrent, branch)
DRAV_BASE_TEXT_KIND(DeleteDefault, branch)
DRAV_BASE_TEXT_KIND(DeleteProtected, branch)
DRAV_BASE_TEXT_KIND(BranchNotFound, branch)
DRAV_BASE_TEXT_KIND(BranchAlreadyExists, branch)
DRAV_BASE_TEXT_KIND(InvalidArguments, reason)
DRAV_BASE_TEXT_KIND(LinkPathNotFound, path)
DRAV_BASE_TEXT_KIND(RevisionNotFound, revision)
DRAV_BASE_TEXT_KIND(RepositoryNotFound, repository)
DRAV_BASE_TEXT_KIND(RepositoryAlreadyExists, path)
DRAV_BASE_TEXT_KIND(SharedStoreNotFound, path)

#undef DRAV_BASE_EMPTY_KIND
#undef DRAV_BASE_TEXT_KIND

// Only ever shown through its message; its debug form is the message too.
struct InvalidAddress {
  static constexpr std::string_view kName = "InvalidAddress";
  std::string reason;
  std::string message() const { return "invalid address: " + reason; }
  std::string debug(bool = false) const { return message(); }
};

struct AddressNotFound {
  static constexpr std::string_view kName = "AddressNotFound";
  Address address;
  // Why a copy that was found does not count, when one was: a stored copy that failed its
  // check is not the object. Empty when no copy was found at all.
  std::string refused;
  AddressNotFound() = default;
  AddressNotFound(const Address& a) : address(a) {}  // the conversion from Address
  AddressNotFound(const Address& a, std::string why) : address(a), refused(std::move(why)) {}
  std::string message() const;
  std::string debug(bool = false) const;
};

struct PayloadNotFound {
  static constexpr std::string_view kName = "PayloadNotFound";
  Hash hash;
  std::string message() const;
  std::string debug(bool = false) const;
};

// A node recorded with one parent but reached through another.
struct InvalidNodeHierarchy {
  static constexpr std::string_view kName = "InvalidNodeHierarchy";
  std::uint32_t node = 0;
  std::uint32_t expected_parent = 0;
  std::uint32_t actual_parent = 0;
  std::string message() const;
  std::string debug(bool pretty = false) const;
};

}  // namespace drav_base::error
