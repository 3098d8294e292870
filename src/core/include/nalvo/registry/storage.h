#pragma once

// A component storage: a sparse set plus the components, kept in the same order as the
// set's dense array.

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include "nalvo/registry/sparse_set.h"

namespace nalvo::ecs {

template <typename T>
class Storage final : public SparseSet {
 public:
  using value_type = T;

  template <typename... Args>
  T& emplace(Entity e, Args&&... args) {
    if (contains(e)) throw std::logic_error("registry: entity already has this component");
    // Build the value first so that a throwing constructor leaves the set unchanged.
    if constexpr (std::is_aggregate_v<T>) {
      packed_.push_back(T{std::forward<Args>(args)...});
    } else {
      packed_.emplace_back(std::forward<Args>(args)...);
    }
    try {
      push(e);
    } catch (...) {
      packed_.pop_back();
      throw;
    }
    return packed_.back();
  }

  T& get(Entity e) { return packed_[checked_position(e)]; }
  const T& get(Entity e) const { return packed_[checked_position(e)]; }

  T* try_get(Entity e) noexcept {
    const std::size_t pos = find(e);
    return pos == npos ? nullptr : &packed_[pos];
  }
  const T* try_get(Entity e) const noexcept {
    const std::size_t pos = find(e);
    return pos == npos ? nullptr : &packed_[pos];
  }

  // Unchecked access for views that already tested membership.
  T& get_unchecked(Entity e) noexcept { return packed_[index(e)]; }
  const T& get_unchecked(Entity e) const noexcept { return packed_[index(e)]; }

  // Components in dense order (parallel to data()).
  const std::vector<T>& raw() const noexcept { return packed_; }

 private:
  std::size_t checked_position(Entity e) const {
    const std::size_t pos = find(e);
    if (pos == npos) throw std::out_of_range("registry: entity does not have this component");
    return pos;
  }

  void swap_and_pop_payload(std::size_t pos) override {
    if (pos + 1 != packed_.size()) packed_[pos] = std::move(packed_.back());
    packed_.pop_back();
  }
  void clear_payload() override { packed_.clear(); }

  std::vector<T> packed_;
};

}  // namespace nalvo::ecs
