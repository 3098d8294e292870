#pragma once
// Error events: the code an error event carries for each base kind, and how an operation's
// error set becomes an error event (its code, then its display text).
#include "drav_base/error/kinds.h"
#include "drav_error_set/error_set.h"
#include "drav_revision/interface/event.h"
#include "drav_revision/relay/event_dispatcher.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

namespace drav_revision::interface {

// The code of a base kind in the one table of codes; -1 for kinds without a code and for
// the internal error.
template <class Kind>
constexpr std::int32_t base_kind_code() {
  namespace k = drav_base::error;
  if constexpr (std::is_same_v<Kind, k::InvalidArguments> || std::is_same_v<Kind, k::InvalidPath>) return 1;
  else if constexpr (std::is_same_v<Kind, k::AddressNotFound>) return 2;
  else if constexpr (std::is_same_v<Kind, k::FileNotFound>) return 3;
  else if constexpr (std::is_same_v<Kind, k::PayloadNotFound>) return 4;
  else if constexpr (std::is_same_v<Kind, k::SlowDown>) return 5;
  else if constexpr (std::is_same_v<Kind, k::Oversized>) return 26;
  else if constexpr (std::is_same_v<Kind, k::NotFound> || std::is_same_v<Kind, k::RevisionNotFound> ||
                     std::is_same_v<Kind, k::BranchNotFound> || std::is_same_v<Kind, k::LayerNotFound> ||
                     std::is_same_v<Kind, k::RepositoryNotFound> || std::is_same_v<Kind, k::NodeNotFound> ||
                     std::is_same_v<Kind, k::LinkNotFound>)
    return 101;
  else if constexpr (std::is_same_v<Kind, k::BranchAlreadyExists> || std::is_same_v<Kind, k::RepositoryAlreadyExists>)
    return 102;
  else if constexpr (std::is_same_v<Kind, k::Disconnected>) return 103;
  else return -1;
}

// Which kinds of an error set carry their code. By default none: every kind of a set whose
// table lists no code reports -1. A set whose table lists codes says which of its kinds carry
// them:
//
//   template <> struct ErrorSetCodes<CreateError> : CodesFor<BranchAlreadyExists, InvalidPath> {};
template <class Set>
struct ErrorSetCodes {
  template <class Kind>
  static constexpr bool carries = false;
};

template <class... Kinds>
struct CodesFor {
  template <class Kind>
  static constexpr bool carries = (std::is_same_v<Kind, Kinds> || ...);
};

template <class Set>
std::int32_t error_code_of(const Set &error) {
  return std::visit(
      [](const auto &traced) -> std::int32_t {
        using Kind = std::decay_t<decltype(traced.inner)>;
        if constexpr (std::is_same_v<Kind, drav_error_set::Internal>) {
          return -1;
        } else if constexpr (ErrorSetCodes<Set>::template carries<Kind>) {
          return base_kind_code<Kind>();
        } else {
          return -1;
        }
      },
      error.matched());
}

// `DravErrorEventData::from_inner_error`: the code from the set's table, the display text.
template <class Set>
DravErrorEventData error_event_data(const Set &error) {
  return DravErrorEventData{error_code_of(error), string_from(error.inner())};
}

}  // namespace drav_revision::interface

template <class... Kinds>
struct drav_revision::relay::ErrorEventForm<drav_error_set::ErrorSet<Kinds...>> {
  static std::int32_t code(const drav_error_set::ErrorSet<Kinds...> &error) {
    return interface::error_code_of(error);
  }
  static std::string text(const drav_error_set::ErrorSet<Kinds...> &error) { return error.inner(); }
};
