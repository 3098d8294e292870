// The merge error set: event codes per kind, texts of internal errors made here and forwarded
// (only the newest context shown), base kinds kept when forwarded from other sets, and the
// bounded trace.
#include <gtest/gtest.h>

#include "drav_revision/branch/errors.h"
#include "drav_revision/merge/errors.h"

namespace {

namespace kinds = drav_base::error;
using drav_revision::merge::MergeError;

// The code depends on the kind alone, not on the text or path carried with it, and different kinds
// may share one: a missing item and a missing branch both give 101, a bad path and bad arguments
// both give 1. The kinds at the end of the table have no code and give -1.
TEST(MergeErrors, EventCodesFollowTheKind) {
  struct Row {
    const char* what;
    MergeError error;
    std::int32_t code;
  };
  const Row rows[] = {
      {"not found", MergeError(kinds::NotFound{}), 101},
      {"file not found", MergeError(kinds::FileNotFound{"a.txt"}), 3},
      {"branch not found", MergeError(kinds::BranchNotFound{"feature"}), 101},
      {"oversized", MergeError(kinds::Oversized{"too many"}), 26},
      {"invalid path", MergeError(kinds::InvalidPath{"../x"}), 1},
      {"invalid arguments", MergeError(kinds::InvalidArguments{"bad"}), 1},
      {"disconnected", MergeError(kinds::Disconnected{}), 103},
      {"slow down", MergeError(kinds::SlowDown{}), 5},
      {"node lookups carry no code here", MergeError(kinds::NodeNotFound{}), -1},
      {"conflict", MergeError(kinds::Conflict{"x"}), -1},
      {"internal", MergeError::internal("A merge is already in progress"), -1},
  };
  for (const Row& row : rows) EXPECT_EQ(drav_revision::interface::error_code_of(row.error), row.code) << row.what;
}

TEST(MergeErrors, InternalTextsShowTheNewestContext) {
  const MergeError made = MergeError::internal("A merge is already in progress");
  EXPECT_EQ(made.inner(), "A merge is already in progress");

  // Forwarding within the same set still adds a context. After two rounds the text holds the
  // newest context and the original message, while "collecting dirty paths from staged state" no
  // longer appears.
  MergeError once = drav_error_set::forward_error<MergeError>(MergeError::internal("disk on fire"),
                                                               "collecting dirty paths from staged state");
  MergeError twice = drav_error_set::forward_error<MergeError>(std::move(once), "storing merge dirty-tracking carry");
  EXPECT_TRUE(twice.is_internal());
  EXPECT_EQ(twice.inner(), "storing merge dirty-tracking carry: disk on fire");
}

// A kind that both sets know survives the change of set instead of turning into an internal error.
// The code is therefore 101, the same as for a MergeError made directly from NotFound.
TEST(MergeErrors, ForwardingKeepsBaseKinds) {
  auto branch_error = drav_revision::branch::BranchError(kinds::NotFound{});
  const MergeError forwarded = drav_error_set::forward_error<MergeError>(std::move(branch_error), "merging link x");
  EXPECT_TRUE(forwarded.get<kinds::NotFound>());
  EXPECT_EQ(drav_revision::interface::error_code_of(forwarded), 101);
}

}  // namespace
