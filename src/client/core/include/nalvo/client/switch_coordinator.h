#pragma once

// Switches between targets: the active target and at most one pending switch, numbered by a
// generation that is never 0. A result is accepted only while it carries the current
// generation, so a slow answer can never replace a newer choice. The coordinator has no lock:
// its owner serialises every call and never holds its lock across a network request.

#include <cstdint>
#include <optional>

#include "nalvo/client/client_target.h"

namespace nalvo::client {

enum class SwitchPhase : std::int32_t { awaiting_writes = 1, ready = 2 };

struct SwitchPlan {
  std::uint64_t generation = 0;
  ClientTarget previous;
  ClientTarget target;
  SwitchPhase phase = SwitchPhase::ready;
  bool preserves_presented_content = false;
};

class SwitchCoordinator {
 public:
  explicit SwitchCoordinator(ClientTarget initial);

  const ClientTarget& active_target() const { return active_; }
  // The pending target once it may be shown, else the active one.
  const ClientTarget& visible_target() const;
  const std::optional<SwitchPlan>& pending() const { return pending_; }
  std::uint64_t generation() const { return generation_; }

  bool is_current(std::uint64_t generation) const;
  bool owns_generation(std::uint64_t generation) const;
  bool preserves_presented_content(std::uint64_t generation) const;

  // Nothing when the target names no destination or asks for what is already active (a
  // pending switch is then dropped).
  std::optional<SwitchPlan> begin(ClientTarget target, bool wait_for_writes);
  void cancel();
  bool writes_flushed(std::uint64_t generation);
  bool accept(std::uint64_t generation, ClientTarget resolved);
  bool fail(std::uint64_t generation);
  void reset_active(ClientTarget target);

 private:
  void step_generation();

  ClientTarget active_;
  std::optional<SwitchPlan> pending_;
  std::uint64_t generation_ = 0;
};

}  // namespace nalvo::client
