#pragma once
// Where a staged path lies with respect to the layers mounted in the working copy: inside one
// layer (staged into that layer's state), above some (the working copy is staged without them,
// then each of them), or apart from all of them.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace drav_revision::file::stage {

struct InLayer {
    std::size_t index;
    std::string inner_path;  // the rest of the path below the layer's target path
    bool operator==(const InLayer&) const = default;
};
struct ContainsLayers {
    std::vector<std::size_t> indices;
    bool operator==(const ContainsLayers&) const = default;
};
struct Outside {
    bool operator==(const Outside&) const = default;
};
using StagePathClass = std::variant<InLayer, ContainsLayers, Outside>;

// `path` is repository-relative (empty: the root); `targets` are the layers' target paths in
// list order. Comparison is byte-wise, so a/bc is not inside a layer at a/b.
StagePathClass classify_stage_path(std::string_view path, const std::vector<std::string>& targets);

}  // namespace drav_revision::file::stage
