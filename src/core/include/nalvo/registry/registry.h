#pragma once

// A small sparse-set entity registry: entities are 32-bit handles with a recycled-index
// version, each component type lives in its own storage, and views join storages. It
// knows nothing about what the components mean.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "nalvo/registry/entity.h"
#include "nalvo/registry/storage.h"
#include "nalvo/registry/view.h"

namespace nalvo::ecs {

namespace detail {
inline std::size_t next_component_index() noexcept {
  static std::atomic<std::size_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace detail

// A dense process-wide number per component type, used to find its storage.
template <typename T>
std::size_t component_index() noexcept {
  static const std::size_t index = detail::next_component_index();
  return index;
}

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  Registry(Registry&&) noexcept = default;
  Registry& operator=(Registry&&) noexcept = default;

  // Entities ---------------------------------------------------------------------------

  // A new entity; a destroyed index is reused (most recently destroyed first) with the
  // version it was given when it was destroyed.
  Entity create() {
    if (!free_.empty()) {
      const std::uint32_t idx = free_.back();
      free_.pop_back();
      free_flags_[idx] = false;
      return entities_[idx];
    }
    if (entities_.size() >= entity_index_mask) throw std::length_error("registry: entity index space exhausted");
    const Entity e = make_entity(static_cast<std::uint32_t>(entities_.size()), 0);
    entities_.push_back(e);
    return e;
  }

  // True when the handle names a live entity (its version is the current one).
  bool valid(Entity e) const noexcept {
    const std::uint32_t idx = to_index(e);
    return e != null_entity && idx < entities_.size() && entities_[idx] == e && !is_free(idx);
  }

  // Version currently stored for the handle's index (the next one for a destroyed index).
  std::uint32_t current_version(Entity e) const noexcept {
    const std::uint32_t idx = to_index(e);
    return idx < entities_.size() ? to_version(entities_[idx]) : 0;
  }

  // Removes every component of the entity and releases its index with a new version.
  // A stale or null handle is refused.
  void destroy(Entity e) {
    check_valid(e);
    for (const auto& storage : storages_) {
      if (storage) storage->remove(e);
    }
    const std::uint32_t idx = to_index(e);
    entities_[idx] = make_entity(idx, next_version(to_version(e)));
    free_.push_back(idx);
    free_flags_resize();
    free_flags_[idx] = true;
  }

  // Number of live entities.
  std::size_t alive() const noexcept { return entities_.size() - free_.size(); }

  // Calls func(entity) for every live entity.
  template <typename Func>
  void each(Func&& func) const {
    for (std::size_t idx = entities_.size(); idx > 0; --idx) {
      if (!is_free(static_cast<std::uint32_t>(idx - 1))) func(entities_[idx - 1]);
    }
  }

  // Destroys every entity and every component.
  void clear() {
    for (const auto& storage : storages_) {
      if (storage) storage->clear();
    }
    free_flags_resize();
    for (std::size_t idx = entities_.size(); idx > 0; --idx) {
      const auto i = static_cast<std::uint32_t>(idx - 1);
      if (is_free(i)) continue;
      entities_[i] = make_entity(i, next_version(to_version(entities_[i])));
      free_.push_back(i);
      free_flags_[i] = true;
    }
  }

  // Removes one component type from every entity that has it.
  template <typename T>
  void clear() {
    if (Storage<T>* s = find_storage<T>()) s->clear();
  }

  // Components -------------------------------------------------------------------------

  // Adds a component the entity does not have yet.
  template <typename T, typename... Args>
  T& emplace(Entity e, Args&&... args) {
    check_valid(e);
    return assure<T>().emplace(e, std::forward<Args>(args)...);
  }

  // Replaces a component the entity has.
  template <typename T, typename... Args>
  T& replace(Entity e, Args&&... args) {
    check_valid(e);
    return assign(assure<T>().get(e), std::forward<Args>(args)...);
  }

  template <typename T, typename... Args>
  T& emplace_or_replace(Entity e, Args&&... args) {
    check_valid(e);
    Storage<T>& s = assure<T>();
    if (T* current = s.try_get(e)) return assign(*current, std::forward<Args>(args)...);
    return s.emplace(e, std::forward<Args>(args)...);
  }

  // Changes a component the entity has in place: each function is called with it.
  template <typename T, typename... Func>
  T& patch(Entity e, Func&&... func) {
    check_valid(e);
    T& current = assure<T>().get(e);
    (std::forward<Func>(func)(current), ...);
    return current;
  }

  // Removes the listed component types where the entity has them; returns how many went.
  template <typename... T>
  std::size_t remove(Entity e) {
    check_valid(e);
    std::size_t removed = 0;
    ((removed += remove_one<T>(e) ? 1 : 0), ...);
    return removed;
  }

  template <typename... T>
  bool all_of(Entity e) const noexcept {
    return valid(e) && (has<T>(e) && ...);
  }

  template <typename... T>
  bool any_of(Entity e) const noexcept {
    return valid(e) && (has<T>(e) || ...);
  }

  template <typename T>
  T& get(Entity e) {
    check_valid(e);
    Storage<T>* s = find_storage<T>();
    if (s == nullptr) throw std::out_of_range("registry: entity does not have this component");
    return s->get(e);
  }

  template <typename T>
  const T& get(Entity e) const {
    check_valid(e);
    const Storage<T>* s = find_storage<T>();
    if (s == nullptr) throw std::out_of_range("registry: entity does not have this component");
    return s->get(e);
  }

  template <typename T>
  T* try_get(Entity e) noexcept {
    Storage<T>* s = find_storage<T>();
    return (s != nullptr && valid(e)) ? s->try_get(e) : nullptr;
  }

  template <typename T>
  const T* try_get(Entity e) const noexcept {
    const Storage<T>* s = find_storage<T>();
    return (s != nullptr && valid(e)) ? s->try_get(e) : nullptr;
  }

  // Storages and views -----------------------------------------------------------------

  template <typename T>
  Storage<T>& storage() {
    return assure<T>();
  }

  // Null when the type was never stored.
  template <typename T>
  const Storage<T>* storage() const noexcept {
    return find_storage<T>();
  }

  template <typename... Include, typename... Exclude>
  View<std::tuple<Include...>, std::tuple<Exclude...>> view(ExcludeList<Exclude...> = {}) {
    return View<std::tuple<Include...>, std::tuple<Exclude...>>(
        std::tuple<view_storage_t<Include>*...>(&assure<std::remove_const_t<Include>>()...),
        {static_cast<const SparseSet*>(find_storage<Exclude>())...});
  }

  template <typename... Include, typename... Exclude>
  View<std::tuple<const Include...>, std::tuple<Exclude...>> view(ExcludeList<Exclude...> = {}) const {
    return View<std::tuple<const Include...>, std::tuple<Exclude...>>(
        std::tuple<const Storage<std::remove_const_t<Include>>*...>(find_storage<std::remove_const_t<Include>>()...),
        {static_cast<const SparseSet*>(find_storage<Exclude>())...});
  }

 private:
  template <typename T>
  using view_storage_t = std::conditional_t<std::is_const_v<T>, const Storage<std::remove_const_t<T>>,
                                            Storage<std::remove_const_t<T>>>;

  template <typename T, typename... Args>
  static T& assign(T& current, Args&&... args) {
    if constexpr (std::is_aggregate_v<T>) {
      current = T{std::forward<Args>(args)...};
    } else {
      current = T(std::forward<Args>(args)...);
    }
    return current;
  }

  void check_valid(Entity e) const {
    if (!valid(e)) throw std::invalid_argument("registry: stale or invalid entity handle");
  }

  bool is_free(std::uint32_t idx) const noexcept { return idx < free_flags_.size() && free_flags_[idx]; }

  void free_flags_resize() {
    if (free_flags_.size() < entities_.size()) free_flags_.resize(entities_.size(), false);
  }

  template <typename T>
  bool has(Entity e) const noexcept {
    const Storage<T>* s = find_storage<T>();
    return s != nullptr && s->contains(e);
  }

  template <typename T>
  bool remove_one(Entity e) {
    Storage<T>* s = find_storage<T>();
    return s != nullptr && s->remove(e);
  }

  template <typename T>
  Storage<T>* find_storage() const noexcept {
    static_assert(!std::is_const_v<T> && !std::is_reference_v<T>, "component types are plain value types");
    const std::size_t idx = component_index<T>();
    if (idx >= storages_.size() || !storages_[idx]) return nullptr;
    return static_cast<Storage<T>*>(storages_[idx].get());
  }

  template <typename T>
  Storage<T>& assure() {
    const std::size_t idx = component_index<T>();
    if (idx >= storages_.size()) storages_.resize(idx + 1);
    if (!storages_[idx]) storages_[idx] = std::make_unique<Storage<T>>();
    return static_cast<Storage<T>&>(*storages_[idx]);
  }

  std::vector<Entity> entities_;           // index -> handle with its current version
  std::vector<std::uint32_t> free_;        // released indices, reused last-in first-out
  std::vector<bool> free_flags_;           // index -> released
  std::vector<std::unique_ptr<SparseSet>> storages_;
};

}  // namespace nalvo::ecs
