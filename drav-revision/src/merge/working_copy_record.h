#pragma once
// The records a merge keeps beside the working copy while it is in progress (what it wrote,
// the side files it laid out): a blob of bytes named by an anchor of the working copy.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drav_base/runtime/task.h"
#include "drav_base/types/hash.h"
#include "drav_revision/instance/working_copy.h"
#include "drav_revision/merge/merge.h"

namespace drav_revision::merge {

// The anchor key under which the working copy keeps the record called `name`.
instance::TypedKey working_copy_record_key(const instance::WorkingCopy& wc, std::string_view name);

// Names the blob `value` as the record (the zero hash takes the record away). `failure` says
// what failed in the error's text.
MergeResult<void> name_working_copy_record(const instance::WorkingCopy& wc, std::string_view name,
                                           const drav_base::Hash& value, std::string_view failure);

// Writes `bytes` as a blob and names it as the record.
MergeResult<void> store_working_copy_record(const instance::WorkingCopy& wc, std::string_view name,
                                            const std::vector<std::uint8_t>& bytes, std::string_view failure);

// The record's bytes, or why its blob could not be read; nothing when no record is named.
using RecordBytes = drav_base::Result<std::vector<std::uint8_t>, std::string>;
drav_base::runtime::Task<std::optional<RecordBytes>> read_working_copy_record(const instance::WorkingCopy& wc,
                                                                              std::string_view name);

}  // namespace drav_revision::merge
