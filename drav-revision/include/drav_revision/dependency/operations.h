#pragma once
// The file dependency operations behind the C calls: add, remove (each side's table kept in
// step, the result staged) and list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drav_revision/dependency/table.h"

namespace drav_revision::dependency {

struct DependencyRequest {
  std::string dependency;
  std::vector<std::string> tags;
};
struct SourceRequest {
  std::string source;
  std::vector<DependencyRequest> dependencies;
};

// How many pairs got a new entry in their source's "dependencies" table.
DependencyTask<std::uint64_t> add_file_dependencies(repository::RepositoryRef repository,
                                                    std::vector<SourceRequest> requests, bool force);
// How many entries went from the sources' "dependencies" tables.
DependencyTask<std::uint64_t> remove_file_dependencies(repository::RepositoryRef repository,
                                                       std::vector<SourceRequest> requests);

struct ListEntry {
  std::string path;
  std::vector<std::string> tags;
  std::uint32_t node = 0;
  bool transitive = false;
};
struct ListGroup {
  std::string path;  // as given
  std::vector<ListEntry> entries;
};
// One group per path, in order; revision: a revision text, else the working state.
DependencyTask<std::vector<ListGroup>> list_file_dependencies(repository::RepositoryRef repository,
                                                              std::optional<std::string> revision,
                                                              std::vector<std::string> paths,
                                                              std::vector<std::string> tags, bool recursive,
                                                              bool reverse, std::uint32_t depth_limit);

}  // namespace drav_revision::dependency
