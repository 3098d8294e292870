/*
 * Coordinates moving from one active target to another while holding at most one pending switch. A
 * switch starts with begin, waits for writes_flushed if asked to, and ends with accept, fail or
 * cancel. Callers hand back the generation number from their plan, so late answers to a replaced
 * switch are refused.
 */
#include "nalvo/client/switch_coordinator.h"

#include <limits>

namespace nalvo::client {
namespace {

ClientTarget normalised(ClientTarget target) { return normalize_target(std::move(target), kHostedServiceBaseUrl); }

}  // namespace

SwitchCoordinator::SwitchCoordinator(ClientTarget initial) : active_(normalised(std::move(initial))) {}

void SwitchCoordinator::step_generation() {
  // Wraps to 1 because 0 is refused as a generation by the checks below.
  generation_ = generation_ == std::numeric_limits<std::uint64_t>::max() ? 1 : generation_ + 1;
}

// The reference points into the coordinator, so it must not be kept across a call that changes the
// switch.
const ClientTarget& SwitchCoordinator::visible_target() const {
  if (pending_ && pending_->phase == SwitchPhase::ready) return pending_->target;
  return active_;
}

bool SwitchCoordinator::is_current(std::uint64_t generation) const {
  return generation != 0 && pending_ && generation == generation_;
}

// Unlike is_current, this stays true after accept or fail, until the next step of the counter.
bool SwitchCoordinator::owns_generation(std::uint64_t generation) const {
  return generation != 0 && generation == generation_;
}

bool SwitchCoordinator::preserves_presented_content(std::uint64_t generation) const {
  return is_current(generation) && pending_->preserves_presented_content;
}

std::optional<SwitchPlan> SwitchCoordinator::begin(ClientTarget target, bool wait_for_writes) {
  ClientTarget next = normalised(std::move(target));
  if (!target_has_destination(next)) return std::nullopt;
  // Asking for the scope already active means staying there, so a pending switch is dropped and
  // its generation retired.
  if (target_matches_active_scope(next, active_)) {
    if (pending_) {
      step_generation();
      pending_.reset();
    }
    return std::nullopt;
  }
  step_generation();
  SwitchPlan plan;
  plan.generation = generation_;
  plan.previous = active_;
  // Has to be computed before the next line moves the target away.
  plan.preserves_presented_content = same_project_scope(active_, next);
  plan.target = std::move(next);
  plan.phase = wait_for_writes ? SwitchPhase::awaiting_writes : SwitchPhase::ready;
  pending_ = plan;
  return plan;
}

void SwitchCoordinator::cancel() {
  step_generation();
  pending_.reset();
}

bool SwitchCoordinator::writes_flushed(std::uint64_t generation) {
  if (!is_current(generation) || pending_->phase != SwitchPhase::awaiting_writes) return false;
  pending_->phase = SwitchPhase::ready;
  return true;
}

// Lays the resolved values over the requested target: empty text, zero ports and a missing tick
// keep what was asked for.
bool SwitchCoordinator::accept(std::uint64_t generation, ClientTarget resolved) {
  if (!is_current(generation) || pending_->phase != SwitchPhase::ready) return false;
  ClientTarget merged = pending_->target;
  for (auto field : {&ClientTarget::server_url, &ClientTarget::project_id, &ClientTarget::project_root,
                     &ClientTarget::project_name, &ClientTarget::scene, &ClientTarget::workspace,
                     &ClientTarget::active_layer, &ClientTarget::client_id, &ClientTarget::address, &ClientTarget::host,
                     &ClientTarget::runtime_id, &ClientTarget::runtime_instance_id, &ClientTarget::capsule_id,
                     &ClientTarget::camera, &ClientTarget::inspect_path, &ClientTarget::debug_view,
                     &ClientTarget::test_failure_id}) {
    if (!(resolved.*field).empty()) merged.*field = std::move(resolved.*field);
  }
  if (resolved.port != 0) merged.port = resolved.port;
  if (resolved.web_port != 0) merged.web_port = resolved.web_port;
  if (!resolved.selection_paths.empty()) merged.selection_paths = std::move(resolved.selection_paths);
  if (resolved.tick) merged.tick = resolved.tick;
  // Either side can request a pause; a resolved false can't withdraw it.
  merged.pause_on_open = merged.pause_on_open || resolved.pause_on_open;
  active_ = normalised(std::move(merged));
  pending_.reset();
  return true;
}

// The active target stays as it was, and the generation isn't advanced.
bool SwitchCoordinator::fail(std::uint64_t generation) {
  if (!is_current(generation)) return false;
  pending_.reset();
  return true;
}

void SwitchCoordinator::reset_active(ClientTarget target) {
  // Advancing the counter makes answers to any earlier switch stale.
  step_generation();
  pending_.reset();
  active_ = normalised(std::move(target));
}

}  // namespace nalvo::client
