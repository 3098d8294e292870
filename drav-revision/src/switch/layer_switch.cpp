// Layers following a branch switch. A working copy lists its layers in "layer.toml" in its
// metadata directory; this library does not mount layers yet, so a working copy has none and
// the switch of its layers succeeds with nothing to do. A working copy that does list layers
// (written by another client) is left alone, with a warning, rather than half switched.
#include <filesystem>

#include "drav_base/log/log.h"
#include "drav_revision/switch/branch_switch.h"

namespace drav_revision::repository {

drav_base::runtime::Task<drav_base::Result<void, RepositoryError>> layer_branch_switch(
    drav_base::Hash, drav_base::Context, std::string branch_name, RepositoryRef repository, bool) {
    if (instance::WorkingCopy* wc = repository->working_copy()) {
        if (auto directory = wc->repository_path()) {
            std::error_code ec;
            if (std::filesystem::exists(*directory / "layer.toml", ec)) {
                DRAV_LOG_WARN("drav_revision::repository",
                              "Layers of this working copy were not switched to branch " + branch_name);
            }
        }
    }
    co_return drav_base::Result<void, RepositoryError>();
}

}  // namespace drav_revision::repository
