#pragma once

// A view over every entity that has all of the included component types and none of the
// excluded ones. The storage with the fewest entities leads: the view walks its dense
// array from the end towards the start and tests the other storages for each entity.
// Removing the visited entity's components (or destroying it) during the walk is safe;
// adding components to the viewed storages during the walk is not.

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "nalvo/registry/storage.h"

namespace nalvo::ecs {

template <typename... T>
struct ExcludeList {};

template <typename... T>
inline constexpr ExcludeList<T...> exclude{};

template <typename Include, typename Exclude>
class View;

template <typename... Include, typename... Exclude>
class View<std::tuple<Include...>, std::tuple<Exclude...>> {
  static_assert(sizeof...(Include) > 0, "a view needs at least one component type");

  template <typename T>
  using StorageFor = std::conditional_t<std::is_const_v<T>, const Storage<std::remove_const_t<T>>,
                                        Storage<std::remove_const_t<T>>>;

 public:
  // Included storages may be null (a const registry that never stored the type): the view
  // is then empty. Excluded storages may be null: nothing is excluded by them.
  View(std::tuple<StorageFor<Include>*...> included, std::array<const SparseSet*, sizeof...(Exclude)> excluded)
      : included_(included), excluded_(excluded) {
    std::apply([this](auto*... s) { ((lead_ = pick_smaller(lead_, s)), ...); }, included_);
    std::apply([this](auto*... s) { ((missing_ = missing_ || s == nullptr), ...); }, included_);
  }

  // The number of entities of the leading storage: an upper bound of the view's size.
  std::size_t size_hint() const noexcept { return missing_ ? 0 : lead_->size(); }

  bool contains(Entity e) const noexcept {
    if (missing_) return false;
    const bool all = std::apply([e](auto*... s) { return (s->contains(e) && ...); }, included_);
    return all && !excluded_by_any(e);
  }

  template <typename T>
  decltype(auto) get(Entity e) const {
    return std::get<StorageFor<T>*>(included_)->get(e);
  }

  // Calls func(entity, components...) or func(components...) for every entity of the view.
  template <typename Func>
  void each(Func&& func) const {
    if (missing_) return;
    const std::vector<Entity>& dense = lead_->data();
    for (std::size_t offset = dense.size(); offset > 0; --offset) {
      // Removals behind the walk shrink the array; never read past its end.
      if (offset > dense.size()) {
        offset = dense.size() + 1;
        continue;
      }
      const Entity e = dense[offset - 1];
      if (!matches_others(e)) continue;
      if constexpr (std::is_invocable_v<Func&, Entity, Include&...>) {
        func(e, std::get<StorageFor<Include>*>(included_)->get_unchecked(e)...);
      } else {
        func(std::get<StorageFor<Include>*>(included_)->get_unchecked(e)...);
      }
    }
  }

  // Range over the entities of the view, in the same order as each().
  class iterator {
   public:
    using value_type = Entity;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    iterator(const View* view, std::size_t offset) : view_(view), offset_(offset) { settle(); }

    Entity operator*() const { return view_->lead_->data()[offset_ - 1]; }
    iterator& operator++() {
      --offset_;
      settle();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& other) const noexcept { return offset_ == other.offset_; }

   private:
    void settle() {
      if (view_ == nullptr || view_->missing_) {
        offset_ = 0;
        return;
      }
      const std::vector<Entity>& dense = view_->lead_->data();
      if (offset_ > dense.size()) offset_ = dense.size();
      while (offset_ > 0 && !view_->matches_others(dense[offset_ - 1])) --offset_;
    }

    const View* view_ = nullptr;
    std::size_t offset_ = 0;
  };

  iterator begin() const { return iterator(this, missing_ ? 0 : lead_->size()); }
  iterator end() const { return iterator(this, 0); }

 private:
  static const SparseSet* pick_smaller(const SparseSet* current, const SparseSet* candidate) {
    if (candidate == nullptr) return current;
    if (current == nullptr || candidate->size() < current->size()) return candidate;
    return current;
  }

  bool excluded_by_any(Entity e) const noexcept {
    for (const SparseSet* s : excluded_) {
      if (s != nullptr && s->contains(e)) return true;
    }
    return false;
  }

  bool matches_others(Entity e) const noexcept {
    const bool all = std::apply(
        [this, e](auto*... s) { return ((static_cast<const SparseSet*>(s) == lead_ || s->contains(e)) && ...); },
        included_);
    return all && !excluded_by_any(e);
  }

  std::tuple<StorageFor<Include>*...> included_;
  std::array<const SparseSet*, sizeof...(Exclude)> excluded_;
  const SparseSet* lead_ = nullptr;
  bool missing_ = false;
};

}  // namespace nalvo::ecs
