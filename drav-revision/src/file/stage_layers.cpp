// Placing a staged path among the layers the working copy mounts.
#include "drav_revision/file/stage_layers.h"

namespace drav_revision::file::stage {

namespace {

// Whether `path` lies strictly below `directory`.
bool below(std::string_view path, std::string_view directory) {
    return path.size() > directory.size() && path.substr(0, directory.size()) == directory &&
           path[directory.size()] == '/';
}

}  // namespace

StagePathClass classify_stage_path(std::string_view path, const std::vector<std::string>& targets) {
    if (path.empty()) {
        ContainsLayers all;
        for (std::size_t i = 0; i < targets.size(); ++i) all.indices.push_back(i);
        if (all.indices.empty()) return Outside{};
        return all;
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string& target = targets[i];
        if (target.empty()) continue;
        if (path == target) return InLayer{i, std::string()};
        if (below(path, target)) return InLayer{i, std::string(path.substr(target.size() + 1))};
    }
    ContainsLayers contained;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (!targets[i].empty() && below(targets[i], path)) contained.indices.push_back(i);
    }
    if (contained.indices.empty()) return Outside{};
    return contained;
}

}  // namespace drav_revision::file::stage
