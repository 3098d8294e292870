/*
 * Walks dependency links between nodes, to collect everything reachable from a set of seeds and to
 * refuse links that would close a loop. Each node's table is read by its own task, while one loop
 * gathers the results, keeps the visited set and decides which nodes to read next. The cycle check
 * runs this walk one level at a time, so that it can mix in links that are requested but not yet
 * stored.
 */
#include "drav_revision/dependency/resolve.h"

#include <memory>

#include "drav.h"
#include "drav_base/runtime/join_set.h"
#include "drav_base/runtime/observed_task.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/interface/values.h"

template <>
struct drav_revision::interface::RecordFields<DravRepositoryCloneDependencyEventData> {
  static constexpr std::string_view name = "DravRepositoryCloneDependencyEventData";
  static constexpr auto fields = std::make_tuple(field("path", &DravRepositoryCloneDependencyEventData::path),
                                                 field("dependency", &DravRepositoryCloneDependencyEventData::dependency),
                                                 field("tags", &DravRepositoryCloneDependencyEventData::tags));
};

namespace drav_revision::dependency {

namespace {

namespace rt = drav_base::runtime;
using drav_base::Err;

// What every task of one traversal shares.
struct Shared {
  repository::RepositoryRef repository;
  StateRef state;
  std::string key;
  std::vector<std::string> tags;
  // When set, each link followed is also announced as a clone dependency event.
  bool report = false;
};
using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Reads one table and returns the neighbours that pass the tag filter, one level deeper than the
// node. Holding the shared pointer by value keeps the common data alive until the last task ends.
DependencyTask<Pairs> produce(std::shared_ptr<const Shared> shared, std::uint32_t node, std::uint32_t depth) {
  using Out = DependencyResult<Pairs>;
  auto loading = load_dependency_data(shared->repository, shared->state, node, shared->key);
  auto table = co_await std::move(loading);
  if (!table) co_return Out(Err(std::move(table).error()));
  std::optional<std::string> own_path;
  if (shared->report) {
    auto pathing = shared->state->node_path(shared->repository, node);
    // A path that cannot be found only silences the events; the links are still returned and the
    // walk goes on.
    if (auto path = co_await std::move(pathing)) own_path = std::move(path).value();
  }
  Pairs out;
  for (const DependencyEntry &entry : table.value().filter_entries(shared->tags)) {
    if (own_path) {
      auto pathing = shared->state->node_path(shared->repository, entry.node);
      if (auto path = co_await std::move(pathing)) {
        std::vector<DravString> tags;
        for (const std::string &tag : entry.tags) tags.push_back(interface::string_from(tag));
        DravRepositoryCloneDependencyEventData data{interface::string_from(*own_path),
                                                    interface::string_from(path.value()),
                                                    interface::array_from_vec<DravStringArray>(std::move(tags))};
        interface::send_event(interface::Event::make(DRAV_EVENT_REPOSITORY_CLONE_DEPENDENCY, data));
      }
    }
    out.emplace_back(entry.node, depth + 1);
  }
  co_return Out(std::move(out));
}

}  // namespace

// The result holds the nodes reached, and a seed only if some link leads to it. For the chain 1,
// 2, 3, 4 with seed 1 and limit 2, node 2 arrives at depth 1 and is read, node 3 arrives at depth
// 2 and is recorded but not read, so the result is 2 and 3.
DependencyTask<std::unordered_set<std::uint32_t>> transitive_closure(ClosureRequest request) {
  using Out = DependencyResult<std::unordered_set<std::uint32_t>>;
  auto shared = std::make_shared<const Shared>(
      Shared{request.repository, request.state, request.key, request.tags, request.report});
  std::unordered_set<std::uint32_t> visited;
  rt::JoinSet<DependencyResult<Pairs>> tasks;
  for (std::uint32_t seed : request.seeds) tasks.spawn(rt::ObservedTask<DependencyResult<Pairs>>(produce(shared, seed, 0)));
  std::optional<DependencyError> failure;
  // Only this loop touches visited, never the tasks, so the set needs no lock. It ends when no
  // task is left, including those spawned on the way.
  while (auto finished = co_await tasks.join_next()) {
    try {
      auto outcome = finished->get();
      if (!outcome) {
        if (!failure) failure = std::move(outcome).error();
        continue;
      }
      // After a failure nothing new is spawned, but the running tasks are still joined. The first
      // error is the one returned.
      if (failure) continue;
      for (const auto &[node, depth] : outcome.value()) {
        // A limit of 0 wraps to the largest value and so admits every depth.
        if (visited.insert(node).second && depth <= request.depth_limit - 1u) {
          tasks.spawn(rt::ObservedTask<DependencyResult<Pairs>>(produce(shared, node, depth)));
        }
      }
    } catch (const std::exception &) {
      if (!failure) failure = DependencyError::internal("dependency traversal task join");
    }
  }
  if (failure) co_return Out(Err(std::move(*failure)));
  co_return Out(std::move(visited));
}

// Refuses source on dependency if dependency already leads to source. With 2 on 3 stored and 3 on
// 1 pending, checking 1 on 2 goes from 2 to 3, then to 1, and fails. The caller must leave pending
// unchanged until the task has finished, as it is held by reference.
DependencyTask<void> check_cycle(repository::RepositoryRef repository, StateRef state, std::uint32_t source,
                                 std::uint32_t dependency,
                                 const std::vector<std::pair<std::uint32_t, std::uint32_t>> &pending) {
  using Out = DependencyResult<void>;
  // Needs its own test, because the walk below finds the source only by following a link, and a
  // lone node may have none.
  if (dependency == source) {
    co_return Out(Err(DependencyError(kinds::InvalidArguments{"direct self-dependency on node " + std::to_string(source)})));
  }
  // Walk the stored tables plus the earlier pairs of the same request until nothing new is
  // reached; the visited set bounds the walk on any graph.
  std::unordered_set<std::uint32_t> reached;
  std::vector<std::uint32_t> frontier{dependency};
  while (!frontier.empty()) {
    // A limit of 1 returns just the next stored level, so pending links can be added before going
    // deeper. The empty tag list makes every link count, whatever its tags.
    ClosureRequest request{repository, state, frontier, DEPENDENCIES_KEY, {}, 1, false};
    auto closing = transitive_closure(std::move(request));
    auto step = co_await std::move(closing);
    if (!step) co_return Out(Err(std::move(step).error()));
    std::vector<std::uint32_t> next;
    auto visit = [&](std::uint32_t n) {
      // Only nodes seen for the first time enter the next frontier, so it runs empty even if the
      // stored links already contain a loop.
      if (reached.insert(n).second) next.push_back(n);
    };
    for (std::uint32_t n : step.value()) visit(n);
    for (std::uint32_t from : frontier) {
      for (const auto &[s, d] : pending) {
        if (s == from) visit(d);
      }
    }
    if (reached.count(source)) {
      co_return Out(Err(DependencyError(kinds::InvalidArguments{"node " + std::to_string(source) + " -> " +
                                                                std::to_string(dependency) + " -> ... -> " +
                                                                std::to_string(source)})));
    }
    frontier = std::move(next);
  }
  co_return Out();
}

}  // namespace drav_revision::dependency
