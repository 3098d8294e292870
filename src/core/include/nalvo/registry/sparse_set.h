#pragma once

// The core of every component storage: a sparse array from entity index to a position in
// a dense array of entities. Removal moves the last dense element into the hole (swap and
// pop), so the dense array never has gaps. Iteration runs from the end of the dense array
// towards its start; removing the element being visited therefore only moves an element
// that was already visited, which is what makes removal during iteration safe.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "nalvo/registry/entity.h"

namespace nalvo::ecs {

class SparseSet {
 public:
  SparseSet() = default;
  SparseSet(const SparseSet&) = delete;
  SparseSet& operator=(const SparseSet&) = delete;
  virtual ~SparseSet() = default;

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Position of the entity in the dense array, or npos when it is not contained.
  std::size_t find(Entity e) const noexcept {
    const std::uint32_t pos = position_of_index(to_index(e));
    return pos != absent && dense_[pos] == e ? pos : npos;
  }

  bool contains(Entity e) const noexcept { return find(e) != npos; }

  // Position of the entity in the dense array; the entity must be contained.
  std::size_t index(Entity e) const noexcept { return position_of_index(to_index(e)); }

  std::size_t size() const noexcept { return dense_.size(); }
  bool empty() const noexcept { return dense_.empty(); }

  // The dense array itself, in storage order (iteration visits it back to front).
  const std::vector<Entity>& data() const noexcept { return dense_; }

  // Removes the entity when present; returns whether it was.
  bool remove(Entity e) {
    const std::size_t pos = find(e);
    if (pos == npos) return false;
    swap_and_pop(pos);
    return true;
  }

  void clear() {
    clear_payload();
    for (Entity e : dense_) slot(e) = absent;
    dense_.clear();
  }

 protected:
  // Appends the entity to the dense array; returns its position.
  std::size_t push(Entity e) {
    assure_page(to_index(e));
    slot(e) = static_cast<std::uint32_t>(dense_.size());
    dense_.push_back(e);
    return dense_.size() - 1;
  }

  // Storages that keep a value per entity mirror the move and the pop on their own array.
  virtual void swap_and_pop_payload(std::size_t pos) = 0;
  virtual void clear_payload() = 0;

 private:
  static constexpr std::uint32_t absent = 0xFFFFFFFFu;
  static constexpr std::size_t page_size = 4096;

  void swap_and_pop(std::size_t pos) {
    swap_and_pop_payload(pos);
    const Entity removed = dense_[pos];
    const Entity last = dense_.back();
    dense_[pos] = last;
    slot(last) = static_cast<std::uint32_t>(pos);
    slot(removed) = absent;
    dense_.pop_back();
  }

  std::uint32_t position_of_index(std::uint32_t idx) const noexcept {
    const std::size_t page = idx / page_size;
    if (page >= sparse_.size() || !sparse_[page]) return absent;
    return sparse_[page][idx % page_size];
  }

  // The sparse entry of an entity whose page exists.
  std::uint32_t& slot(Entity e) noexcept {
    const std::uint32_t idx = to_index(e);
    return sparse_[idx / page_size][idx % page_size];
  }

  void assure_page(std::uint32_t idx) {
    const std::size_t page = idx / page_size;
    if (page >= sparse_.size()) sparse_.resize(page + 1);
    if (!sparse_[page]) {
      sparse_[page] = std::make_unique<std::uint32_t[]>(page_size);
      std::fill_n(sparse_[page].get(), page_size, absent);
    }
  }

  std::vector<std::unique_ptr<std::uint32_t[]>> sparse_;
  std::vector<Entity> dense_;
};

}  // namespace nalvo::ecs
