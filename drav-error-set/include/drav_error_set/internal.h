#pragma once
// The internal error: any failure that is not one of the base kinds. It keeps its cause
// (shared, so copies are cheap and it may cross threads) and shows the cause's message.
// Internal errors never nest: forwarding one reuses it unchanged.
#include <memory>
#include <string>

#include "drav_error_set/error_value.h"

namespace drav_error_set {

struct Internal {
  static constexpr std::string_view kName = "Internal";
  std::shared_ptr<const ErrorValue> source;

  static Internal msg(std::string text) { return Internal{box_error(StringError{std::move(text)})}; }
  template <class E>
  static Internal from(E error) {
    return Internal{box_error(std::move(error))};
  }

  std::string message() const { return source->message(); }
  std::string debug(bool pretty = false) const;
};

}  // namespace drav_error_set
