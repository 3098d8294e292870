/*
 * Overload resolution decides here whether a call's argument record is examined: an overload for
 * the exact record type wins, and the template takes the rest. An empty Check lets the call go on,
 * while a filled one carries the refusal that ends it. refuse_unavailable runs the check first,
 * with the globals of the current execution context, and returns a refusal as its error. The
 * ErrorEventForm specialization lets that error pass through the same reporting as other errors.
 */
#pragma once
// The refusals that follow from an argument record alone (with the call's globals), made
// before a call goes further. A record without such refusals passes.
#include "drav.h"
#include "drav_revision/relay/event_dispatcher.h"

#include <cstdint>
#include <optional>
#include <string>

namespace drav::calls {

// A call refused: the error event's code and text.
struct CallRefusal {
  // Goes into the error event and is not the call's status: run_without_repository returns
  // DRAV_STATUS_FAILURE for a refusal whatever code stands here.
  std::int32_t code;
  std::string text;
};

using Check = std::optional<CallRefusal>;

// Records without refusals of their own.
template <class Args>
Check check_record(const Args &, const drav_globals_t &) {
  return std::nullopt;
}

// A record type with checks needs its overload declared here, ahead of refuse_unavailable. Without
// the declaration the template above still compiles and accepts the record, so nothing would show
// that its checks are not run.
Check check_record(const DravBranchCreateArgs &args, const drav_globals_t &globals);
Check check_record(const DravBranchMetadataClearArgs &args, const drav_globals_t &globals);
Check check_record(const DravBranchMetadataSetArgs &args, const drav_globals_t &globals);
Check check_record(const DravFileDumpArgs &args, const drav_globals_t &globals);
Check check_record(const DravFileHashArgs &args, const drav_globals_t &globals);
Check check_record(const DravFileHistoryArgs &args, const drav_globals_t &globals);
Check check_record(const DravFileMetadataSetArgs &args, const drav_globals_t &globals);
Check check_record(const DravFileObliterateArgs &args, const drav_globals_t &globals);
Check check_record(const DravFileResetToLastMergedArgs &args, const drav_globals_t &globals);
Check check_record(const DravFileWriteArgs &args, const drav_globals_t &globals);
Check check_record(const DravFileDependencyAddArgs &args, const drav_globals_t &globals);
Check check_record(const DravFileDependencyRemoveArgs &args, const drav_globals_t &globals);
Check check_record(const DravRepositoryCloneArgs &args, const drav_globals_t &globals);
Check check_record(const DravRepositoryConfigGetArgs &args, const drav_globals_t &globals);
Check check_record(const DravRepositoryMetadataClearArgs &args, const drav_globals_t &globals);
Check check_record(const DravRepositoryMetadataSetArgs &args, const drav_globals_t &globals);
Check check_record(const DravRepositoryStoreImmutableQueryArgs &args, const drav_globals_t &globals);
Check check_record(const DravRevisionFindArgs &args, const drav_globals_t &globals);
Check check_record(const DravRevisionHistoryArgs &args, const drav_globals_t &globals);
Check check_record(const DravRevisionMetadataSetArgs &args, const drav_globals_t &globals);
Check check_record(const DravStorageOpenArgs &args, const drav_globals_t &globals);
Check check_record(const DravStorageCloseArgs &args, const drav_globals_t &globals);
Check check_record(const DravStorageCopyArgs &args, const drav_globals_t &globals);
Check check_record(const DravStorageFlushArgs &args, const drav_globals_t &globals);
Check check_record(const DravStorageGetArgs &args, const drav_globals_t &globals);
Check check_record(const DravStorageGetFileArgs &args, const drav_globals_t &globals);
Check check_record(const DravStorageGetMetadataArgs &args, const drav_globals_t &globals);
Check check_record(const DravStorageObliterateArgs &args, const drav_globals_t &globals);
Check check_record(const DravStoragePutArgs &args, const drav_globals_t &globals);
Check check_record(const DravStoragePutFileArgs &args, const drav_globals_t &globals);
Check check_record(const DravStorageUploadArgs &args, const drav_globals_t &globals);

// A metadata number text: an optional "+", then only digits, fitting 64 bits unsigned.
std::optional<std::uint64_t> decode_numeric(std::string_view text);

}  // namespace drav::calls

// Stands beside the type because a specialization must be declared before the first use that would
// instantiate the general template for CallRefusal.
template <>
struct drav_revision::relay::ErrorEventForm<drav::calls::CallRefusal> {
  // Code and text pass through unchanged: a refusal of -1 and "x" is reported as exactly that.
  static std::int32_t code(const drav::calls::CallRefusal &refusal) { return refusal.code; }
  static std::string text(const drav::calls::CallRefusal &refusal) { return refusal.text; }
};
