// Merging folders whose names differ only in letter case before a stage takes them as one node.
#include "drav_revision/stage/case_folders.h"

#include <utility>

#include "drav_base/log/log.h"
#include "drav_revision/interface/event_send.h"
#include "drav_revision/util/fs/blocking.h"
#include "drav_revision/util/fs/folder_merge.h"

namespace drav_revision::stage {

namespace rt = drav_base::runtime;
using drav_base::Err;

namespace {

constexpr const char* kTarget = "drav_revision::stage";

}  // namespace

rt::Task<std::optional<std::string>> case_folder_merge_blocker(std::filesystem::path folder, RelativePath shown,
                                                               std::string from, std::string to,
                                                               util::fs::BecomingOne becoming_one) {
    auto checking = util::fs::on_blocking_pool<drav_base::Result<std::optional<util::fs::NameClash>, std::error_code>>(
        [from = folder / from, to = folder / to, one = std::move(becoming_one)] {
            return util::fs::folder_merge_clash(from, to, one);
        },
        Err(std::make_error_code(std::errc::io_error)));
    auto checked = co_await std::move(checking);
    if (!checked) co_return checked.error().message();
    if (!checked.value()) co_return std::nullopt;
    const auto in_copy = [&](const std::filesystem::path& below) {
        return std::string(shown.join(below.lexically_relative(folder).string()).as_str());
    };
    std::string one = in_copy(checked.value()->from), other = in_copy(checked.value()->to);
    if (other < one) std::swap(one, other);
    co_return "\"" + one + "\" and \"" + other + "\" would come under one name";
}

StageError refuse_case_variants(const std::string& names, const std::string& paths) {
    DRAV_LOG_ERROR(kTarget, "Multiple files with case-only differences found: " + names + " - remove duplicates before staging");
    interface::send_error_detail(paths + " differ only in letter case and cannot both be tracked: rename or remove all "
                                         "but one of them, whatever case_change holds");
    return StageError::internal("A name case mismatch was detected");
}

StageError refuse_case_folder_merge(const std::string& names, const std::filesystem::path& folder,
                                    const std::string& pair, const std::string& into, const std::string& why) {
    DRAV_LOG_ERROR(kTarget, "Unable to merge case variant folders " + names + " of " + folder.string() + ": " + why);
    interface::send_error_detail(pair + " are one folder here, but merging them into \"" + into +
                                 "\" would replace what one holds: " + why + "; rename or remove all but one of the two");
    return StageError::internal("A name case mismatch was detected");
}

StageTask<void> merge_case_folder(std::filesystem::path folder, RelativePath shown, std::string from, std::string to) {
    const std::filesystem::path source = folder / from, target = folder / to;
    DRAV_LOG_DEBUG(kTarget, "Case variant collision: unifying " + source.string() + " into " + target.string());
    auto merging = util::fs::on_blocking_pool<std::error_code>(
        [source, target] { return util::fs::merge_folder_into(source, target); },
        std::make_error_code(std::errc::io_error));
    if (const std::error_code error = co_await std::move(merging)) {
        DRAV_LOG_ERROR(kTarget, "Unable to merge case variant folder " + source.string() + " into " + target.string() +
                                    ": " + error.message());
        interface::send_error_detail("\"" + std::string(shown.join(from).as_str()) + "\" could not be merged into \"" +
                                     std::string(shown.join(to).as_str()) + "\": " + error.message());
        co_return Err(StageError::internal("A name case mismatch was detected"));
    }
    co_return StageResult<void>();
}

}  // namespace drav_revision::stage
