/*
 * Reduces storage errors to the per-item codes and folds the codes of a whole call into one error.
 * The code_of overloads map three error types onto the same codes, and drain_codes gathers the
 * codes of running tasks. build_call_error then counts the failures and lets the highest-ranked
 * code decide between an invalid-arguments error and an internal one.
 */
#include "storage/call.h"

namespace drav::storage {

namespace k = drav_base::error;

std::int32_t code_of(const drav_storage::StorageError& error) {
  if (error.get<k::AddressNotFound>() || error.get<k::PayloadNotFound>()) return code_not_found;
  if (error.get<k::SlowDown>()) return code_slow_down;
  if (error.get<k::Oversized>()) return code_invalid;
  return code_failed;
}

std::int32_t code_of(const drav_storage::StoreError& error) {
  using Kind = drav_storage::StoreError::Kind;
  switch (error.kind()) {
    case Kind::Oversized: return code_invalid;
    case Kind::AddressNotFound:
    case Kind::PayloadNotFound: return code_not_found;
    case Kind::SlowDown: return code_slow_down;
    default: return code_failed;
  }
}

std::int32_t code_of(const drav_storage::ProtocolError& error) {
  if (error.get<k::Oversized>()) return code_invalid;
  // Having no remote counts as not found, not as a general failure.
  if (error.get<k::NotFound>() || error.get<k::NoRemote>()) return code_not_found;
  if (error.get<k::SlowDown>()) return code_slow_down;
  return code_failed;
}

namespace {
int rank(std::int32_t code) {
  switch (code) {
    case code_invalid: return 4;
    case code_failed: return 3;
    case code_slow_down: return 2;
    case code_not_found: return 1;
    default: return 0;
  }
}
}  // namespace

std::optional<StorageCallError> build_call_error(const std::vector<std::int32_t>& codes, std::size_t items,
                                                 std::string_view op) {
  std::size_t failed = 0;
  std::int32_t chosen = 0;
  for (std::int32_t code : codes) {
    if (code == 0) continue;
    ++failed;
    // Codes 2, 3, 0, 1 for four "get" items choose 2, then 3, then 1, giving "3/4 get items
    // failed" as an invalid-arguments error.
    if (chosen == 0 || rank(code) >= rank(chosen)) chosen = code;
  }
  if (failed == 0) return std::nullopt;
  std::string message = std::to_string(failed) + "/" + std::to_string(items) + " " + std::string(op) + " items failed";
  if (chosen == code_invalid) return invalid(std::move(message));
  return StorageCallError::internal(std::move(message));
}

rt::Task<std::vector<std::int32_t>> drain_codes(rt::JoinSet<std::int32_t>& tasks) {
  std::vector<std::int32_t> codes;
  codes.reserve(tasks.size());
  while (auto finished = co_await tasks.join_next()) {
    std::int32_t code = code_failed;
    try {
      // get rethrows what the task threw; catching it here keeps one code per task.
      code = finished->get();
    } catch (...) {
      code = code_failed;
    }
    codes.push_back(code);
  }
  co_return codes;
}

}  // namespace drav::storage
