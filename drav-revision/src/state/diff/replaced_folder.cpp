#include "drav_revision/state/diff/replaced_folder.h"

#include "drav_revision/state/diff/diff.h"
#include "drav_revision/state/sink/change_sink.h"

namespace drav_revision::state {

using change::FileAction;
using change::NodeChange;
using drav_base::Err;

bool replaces_folder(const NodeChange& change) {
    return change.action == FileAction::Delete && change.from.holds_node() && change.to.holds_node() &&
           !change.from.flags.intersects(NodeFlags::File | NodeFlags::Link) && change.to.flags.contains(NodeFlags::File);
}

StateTask<std::vector<NodeChange>> replaced_folder_entries(const NodeChange& change) {
    std::vector<NodeChange> entries;
    ChangeSink sink(entries);
    auto expanding = add_change(sink, change.from, change.to.invalid_like(), change.path, std::nullopt,
                                FileAction::Delete, 0);
    auto expanded = co_await std::move(expanding);
    if (!expanded) co_return Err(std::move(expanded).error());
    std::erase_if(entries, [&](const NodeChange& entry) { return entry.path.as_str() == change.path.as_str(); });
    co_return entries;
}

}  // namespace drav_revision::state
