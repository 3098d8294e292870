#pragma once
// The shape every call test's event collector shares: the kinds of the events a call sent (log
// lines left out), its errors with their codes, and the callback that records them under one
// lock. A collector derives from `Collector<Itself>` and decodes the other events it cares
// about in `take`, which runs under the same lock.
#include "drav.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace drav_events {

template <class Self>
struct Collector {
  mutable std::mutex mu;
  std::vector<std::uint32_t> kinds;  // without log lines
  std::vector<std::string> errors;
  std::vector<std::int32_t> codes;

  static void callback(const DravEvent *event, std::uint64_t user_data) {
    auto *self = reinterpret_cast<Self *>(user_data);
    std::lock_guard guard(self->mu);
    if (event->kind == DRAV_EVENT_LOG) return;
    self->kinds.push_back(event->kind);
    if (event->kind == DRAV_EVENT_ERROR) {
      self->errors.push_back(text(event->data.error.message));
      self->codes.push_back(event->data.error.code);
      return;
    }
    self->take(event);
  }
  std::uint64_t user_data() { return reinterpret_cast<std::uint64_t>(static_cast<Self *>(this)); }
  std::string first_error() const {
    std::lock_guard guard(mu);
    return errors.empty() ? std::string() : errors.front();
  }
  std::size_t count(std::uint32_t kind) const { return std::count(kinds.begin(), kinds.end(), kind); }

  static std::string text(const DravString &s) { return s.len == 0 ? std::string() : std::string(s.ptr, s.len); }
};

}  // namespace drav_events
