/* Checks, from plain C, every record layout the C interface pins, that the process-wide calls
 * link and behave, and what a C caller sees of a failing call. Built as C99 with warnings as
 * errors and only drav.h included. */
#include "drav.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;

/* C99 has no alignof: a char followed by the type puts the type at its alignment. */
struct align_of_string { char c; DravString v; };
struct align_of_globals { char c; drav_globals_t v; };
struct align_of_event { char c; DravEvent v; };
struct align_of_log_configure { char c; DravLogConfigureArgs v; };

#define CHECK_EQ(actual, expected)                                                          \
  do {                                                                                      \
    unsigned long long a_ = (unsigned long long)(actual);                                   \
    unsigned long long e_ = (unsigned long long)(expected);                                 \
    if (a_ != e_) {                                                                         \
      fprintf(stderr, "%s:%d: %s is %llu, expected %llu\n", __FILE__, __LINE__, #actual, a_, \
              e_);                                                                          \
      ++failures;                                                                           \
    }                                                                                       \
  } while (0)

#define CHECK_FIELD(type, field, offset, size)          \
  do {                                                  \
    CHECK_EQ(offsetof(type, field), (offset));          \
    CHECK_EQ(sizeof(((type *)0)->field), (size));       \
  } while (0)

static void check_values(void) {
  CHECK_EQ(sizeof(DravString), 16);
  CHECK_EQ(offsetof(struct align_of_string, v), 8);
  CHECK_FIELD(DravString, ptr, 0, 8);
  CHECK_FIELD(DravString, len, 8, 8);
  CHECK_EQ(sizeof(drav_string_t), 16);

  CHECK_EQ(sizeof(DravStringArray), 16);
  CHECK_FIELD(DravStringArray, ptr, 0, 8);
  CHECK_FIELD(DravStringArray, len, 8, 8);

  CHECK_EQ(sizeof(DravBranchLocation), 4);
  CHECK_EQ(DRAV_BRANCH_LOCATION_LOCAL, 0);
  CHECK_EQ(DRAV_BRANCH_LOCATION_REMOTE, 1);
  CHECK_EQ(sizeof(DravMetadataType), 4);
  CHECK_EQ(DRAV_METADATA_TYPE_BINARY, 0);
  CHECK_EQ(DRAV_METADATA_TYPE_NUMERIC, 1);
  CHECK_EQ(DRAV_METADATA_TYPE_STRING, 2);
  CHECK_EQ(sizeof(DravLogLevel), 4);
  CHECK_EQ(DRAV_LOG_LEVEL_ERROR, 5);
}

static void check_globals(void) {
  CHECK_EQ(sizeof(drav_globals_t), 120);
  CHECK_EQ(offsetof(struct align_of_globals, v), 8);
  CHECK_FIELD(drav_globals_t, repository_path, 0, 16);
  CHECK_FIELD(drav_globals_t, client_id, 16, 16);
  CHECK_FIELD(drav_globals_t, identity, 32, 16);
  CHECK_FIELD(drav_globals_t, force, 48, 1);
  CHECK_FIELD(drav_globals_t, offline, 49, 1);
  CHECK_FIELD(drav_globals_t, local, 50, 1);
  CHECK_FIELD(drav_globals_t, remote, 51, 1);
  CHECK_FIELD(drav_globals_t, realize_flag, 52, 1);
  CHECK_FIELD(drav_globals_t, reserved_53, 53, 1);
  CHECK_FIELD(drav_globals_t, connect_setting, 56, 4);
  CHECK_FIELD(drav_globals_t, search_limit, 60, 4);
  CHECK_FIELD(drav_globals_t, search_nearest, 64, 1);
  CHECK_FIELD(drav_globals_t, storage_cache, 65, 1);
  CHECK_FIELD(drav_globals_t, in_memory, 66, 1);
  CHECK_FIELD(drav_globals_t, file_parallel_limit, 72, 8);
  CHECK_FIELD(drav_globals_t, reserved_80, 80, 8);
  CHECK_FIELD(drav_globals_t, compress_task_limit, 88, 8);
  CHECK_FIELD(drav_globals_t, keep_alive, 96, 1);
  CHECK_FIELD(drav_globals_t, keep_alive_seconds, 104, 8);
  CHECK_FIELD(drav_globals_t, post_command_flush, 112, 1);
  CHECK_FIELD(drav_globals_t, content_cache, 113, 1);
  /* The byte's earlier name still compiles and names the same byte. */
  CHECK_FIELD(drav_globals_t, reserved_113, 113, 1);
}

static void check_events(void) {
  CHECK_EQ(sizeof(DravEvent), 280);
  CHECK_EQ(offsetof(struct align_of_event, v), 8);
  CHECK_EQ(sizeof(drav_event_t), 280);
  CHECK_FIELD(DravEvent, kind, 0, 4);
  CHECK_FIELD(DravEvent, data, 8, 272);

  /* Kind 1: code at 8, message at 16. */
  CHECK_EQ(offsetof(DravEvent, data.error.code), 8);
  CHECK_EQ(offsetof(DravEvent, data.error.message), 16);
  CHECK_EQ(sizeof(DravErrorEventData), 24);
  /* Kind 2: status at 8. */
  CHECK_EQ(offsetof(DravEvent, data.completion.status), 8);
  CHECK_EQ(sizeof(DravCompletionEventData), 4);
  /* Kind 3: key at 8, value type at 24, value (48 bytes) at 32; 72 bytes of payload. */
  CHECK_EQ(offsetof(DravEvent, data.metadata.key), 8);
  CHECK_EQ(offsetof(DravEvent, data.metadata.value_type), 24);
  CHECK_EQ(offsetof(DravEvent, data.metadata.value), 32);
  CHECK_EQ(sizeof(((DravMetadataEventData *)0)->value), 48);
  CHECK_EQ(sizeof(DravMetadataEventData), 72);
  /* Kind 4: level at 8, time at 16, target at 24, message at 40. */
  CHECK_EQ(offsetof(DravEvent, data.log.level), 8);
  CHECK_EQ(offsetof(DravEvent, data.log.time_ms), 16);
  CHECK_EQ(offsetof(DravEvent, data.log.target), 24);
  CHECK_EQ(offsetof(DravEvent, data.log.message), 40);
  CHECK_EQ(sizeof(DravLogEventData), 48);
  /* Kinds 7-10 (sign-in), payload offsets from 8: url; user id, display name; user id,
   * name, token, username 8/24/40/56, flag 72, expiry 80; remote, resource, user id, domains
   * 8/24/40/56, expiry 72, token 80. */
  CHECK_FIELD(DravAuthOpenUrlEventData, url, 0, 16);
  CHECK_FIELD(DravAuthUserInfoEventData, display_name, 16, 16);
  CHECK_FIELD(DravAuthUserTokenEventData, username, 48, 16);
  CHECK_FIELD(DravAuthUserTokenEventData, is_service_account, 64, 1);
  CHECK_FIELD(DravAuthUserTokenEventData, expires_at, 72, 8);
  CHECK_FIELD(DravAuthIdentityEventData, acceptable_root_domains, 48, 16);
  CHECK_FIELD(DravAuthIdentityEventData, expires_at, 64, 8);
  CHECK_FIELD(DravAuthIdentityEventData, token, 72, 16);
  CHECK_EQ(DRAV_EVENT_AUTH_IDENTITY, 10);
  /* Kind 178: eight counters from 8, the flag at 72. */
  CHECK_EQ(offsetof(DravEvent, data.progress.files_written), 8);
  CHECK_EQ(offsetof(DravEvent, data.progress.deletes_total), 32);
  CHECK_EQ(offsetof(DravEvent, data.progress.bytes_total), 64);
  CHECK_EQ(offsetof(DravEvent, data.progress.discovery_complete), 72);
  CHECK_EQ(offsetof(DravRevisionSyncProgressEventData, discovery_complete), 64);
  CHECK_EQ(DRAV_EVENT_PROGRESS, 178);
  /* Kind 150: path at 8, node 24, parent 28, sibling 32, mode 36, size 40, flags 48, info 56. */
  CHECK_EQ(offsetof(DravEvent, data.node_dump.path), 8);
  CHECK_EQ(offsetof(DravEvent, data.node_dump.node), 24);
  CHECK_EQ(offsetof(DravEvent, data.node_dump.parent), 28);
  CHECK_EQ(offsetof(DravEvent, data.node_dump.sibling), 32);
  CHECK_EQ(offsetof(DravEvent, data.node_dump.mode), 36);
  CHECK_EQ(offsetof(DravEvent, data.node_dump.size), 40);
  CHECK_EQ(offsetof(DravEvent, data.node_dump.flags), 48);
  CHECK_EQ(offsetof(DravEvent, data.node_dump.info), 56);
  CHECK_EQ(sizeof(DravNodeDumpEventData), 64);
  CHECK_EQ(DRAV_EVENT_NODE_DUMP, 150);
  /* Kind 102: part at 8, path at 16; kind 130: path at 8. */
  CHECK_EQ(offsetof(DravEvent, data.path_excluded.part), 8);
  CHECK_EQ(offsetof(DravEvent, data.path_excluded.path), 16);
  CHECK_EQ(DRAV_EVENT_PATH_EXCLUDED, 102);
  CHECK_EQ(offsetof(DravEvent, data.path_ignored.path), 8);

  /* Branch events: 11 name 8, latest 24, linked 56; 13/64/79 name 8; 14 location 8; 16
   * location 8, count 16; 15 and 19 as below. */
  CHECK_EQ(offsetof(DravEvent, data.branch_created.name), 8);
  CHECK_EQ(offsetof(DravEvent, data.branch_created.latest), 24);
  CHECK_EQ(offsetof(DravEvent, data.branch_created.linked), 56);
  CHECK_EQ(offsetof(DravEvent, data.branch_name.name), 8);
  CHECK_EQ(offsetof(DravEvent, data.branch_list_begin.location), 8);
  CHECK_EQ(offsetof(DravEvent, data.branch_list_end.location), 8);
  CHECK_EQ(offsetof(DravEvent, data.branch_list_end.count), 16);
  CHECK_EQ(offsetof(DravEvent, data.branch_list_entry.location), 8);
  CHECK_EQ(offsetof(DravEvent, data.branch_list_entry.id), 12);
  CHECK_EQ(offsetof(DravEvent, data.branch_list_entry.name), 32);
  CHECK_EQ(offsetof(DravEvent, data.branch_list_entry.category), 48);
  CHECK_EQ(offsetof(DravEvent, data.branch_list_entry.latest), 64);
  CHECK_EQ(offsetof(DravEvent, data.branch_list_entry.stack), 96);
  CHECK_EQ(offsetof(DravEvent, data.branch_list_entry.creator), 112);
  CHECK_EQ(offsetof(DravEvent, data.branch_list_entry.created), 128);
  CHECK_EQ(offsetof(DravEvent, data.branch_list_entry.current), 136);
  CHECK_EQ(offsetof(DravEvent, data.branch_list_entry.archived), 137);
  CHECK_EQ(offsetof(DravEvent, data.branch_info.id), 8);
  CHECK_EQ(offsetof(DravEvent, data.branch_info.name), 24);
  CHECK_EQ(offsetof(DravEvent, data.branch_info.category), 40);
  CHECK_EQ(offsetof(DravEvent, data.branch_info.local_latest), 56);
  CHECK_EQ(offsetof(DravEvent, data.branch_info.remote_latest), 88);
  CHECK_EQ(offsetof(DravEvent, data.branch_info.parent), 120);
  CHECK_EQ(offsetof(DravEvent, data.branch_info.branch_point), 136);
  CHECK_EQ(offsetof(DravEvent, data.branch_info.creator), 168);
  CHECK_EQ(offsetof(DravEvent, data.branch_info.created), 184);
  CHECK_EQ(offsetof(DravEvent, data.branch_info.stack), 192);
  CHECK_EQ(offsetof(DravEvent, data.branch_info.deleted), 208);
  CHECK_EQ(sizeof(DravBranchStackEntry), 48);
  CHECK_FIELD(DravBranchStackEntry, branch_point, 16, 32);
  CHECK_EQ(DRAV_EVENT_BRANCH_CREATED, 11);
  CHECK_EQ(DRAV_EVENT_BRANCH_INFO, 19);
  CHECK_EQ(DRAV_EVENT_BRANCH_PROTECTED, 64);
  CHECK_EQ(DRAV_EVENT_BRANCH_UNPROTECTED, 79);
  /* Merge, diff and reset events, at the offsets of the event record. */
  CHECK_EQ(offsetof(DravEvent, data.merge_abort_start.staged), 8);
  CHECK_EQ(offsetof(DravEvent, data.merge_abort_start.current), 40);
  CHECK_EQ(offsetof(DravEvent, data.branch_zero.zero), 8);
  CHECK_EQ(offsetof(DravEvent, data.branch_count.count), 8);
  CHECK_EQ(sizeof(DravBranchDiffNodeData), 32);
  CHECK_FIELD(DravBranchDiffNodeData, action, 0, 4);
  CHECK_FIELD(DravBranchDiffNodeData, path, 8, 16);
  CHECK_FIELD(DravBranchDiffNodeData, automerged, 24, 1);
  CHECK_EQ(offsetof(DravEvent, data.branch_diff_node.path), 16);
  CHECK_EQ(offsetof(DravEvent, data.branch_diff_conflict.second), 40);
  CHECK_EQ(offsetof(DravEvent, data.merge_path.path), 8);
  CHECK_EQ(offsetof(DravEvent, data.merge_link_skipped.path), 8);
  CHECK_EQ(offsetof(DravEvent, data.merge_link_skipped.repository), 24);
  CHECK_EQ(offsetof(DravEvent, data.merge_link_skipped.reason), 40);
  CHECK_EQ(offsetof(DravEvent, data.merge_staged.repository_id), 8);
  CHECK_EQ(offsetof(DravEvent, data.merge_staged.staged), 24);
  CHECK_EQ(offsetof(DravEvent, data.merge_into_change.path), 8);
  CHECK_EQ(offsetof(DravEvent, data.merge_into_change.action), 24);
  CHECK_EQ(offsetof(DravEvent, data.merge_into_change.size), 32);
  CHECK_EQ(offsetof(DravEvent, data.merge_into_change.is_file), 40);
  CHECK_EQ(offsetof(DravEvent, data.merge_into_change.is_directory), 41);
  CHECK_EQ(offsetof(DravEvent, data.merge_into_change.is_link), 42);
  CHECK_EQ(offsetof(DravEvent, data.merge_into_push.fragments_total), 16);
  CHECK_EQ(offsetof(DravEvent, data.merge_into.revision), 8);
  CHECK_EQ(offsetof(DravEvent, data.merge_into.revision_number), 40);
  CHECK_EQ(offsetof(DravEvent, data.merge_start.branch), 8);
  CHECK_EQ(offsetof(DravEvent, data.merge_start.revision), 24);
  CHECK_EQ(offsetof(DravEvent, data.merge_start.revision_number), 56);
  CHECK_EQ(offsetof(DravEvent, data.merge_applied.progress), 8);
  CHECK_EQ(offsetof(DravEvent, data.merge_applied.revision), 80);
  CHECK_EQ(offsetof(DravEvent, data.merge_applied.conflict), 112);
  CHECK_EQ(offsetof(DravEvent, data.branch_reset.branch), 8);
  CHECK_EQ(offsetof(DravEvent, data.branch_reset.branch_name), 24);
  CHECK_EQ(offsetof(DravEvent, data.branch_reset.revision), 40);
  CHECK_EQ(DRAV_EVENT_BRANCH_MERGE_ABORT_START, 17);
  CHECK_EQ(DRAV_EVENT_BRANCH_DIFF_END, 27);
  CHECK_EQ(DRAV_EVENT_BRANCH_MERGE_CONFLICT, 29);
  CHECK_EQ(DRAV_EVENT_BRANCH_MERGE_INTO, 39);
  CHECK_EQ(DRAV_EVENT_BRANCH_MERGE_APPLIED, 45);
  CHECK_EQ(DRAV_EVENT_BRANCH_RESET, 76);

  /* Status and verification events, at the offsets their consumers read. */
  CHECK_FIELD(DravRepositoryStatusRevisionEventData, repository, 0, 16);
  CHECK_FIELD(DravRepositoryStatusRevisionEventData, branch, 16, 16);
  CHECK_FIELD(DravRepositoryStatusRevisionEventData, branch_name, 32, 16);
  CHECK_FIELD(DravRepositoryStatusRevisionEventData, revision, 48, 32);
  CHECK_FIELD(DravRepositoryStatusRevisionEventData, revision_number, 80, 8);
  CHECK_FIELD(DravRepositoryStatusRevisionEventData, revision_staged, 88, 32);
  CHECK_FIELD(DravRepositoryStatusRevisionEventData, revision_merged, 120, 32);
  CHECK_FIELD(DravRepositoryStatusRevisionEventData, revision_merged_parent_branch, 152, 32);
  CHECK_FIELD(DravRepositoryStatusRevisionEventData, revision_local, 184, 32);
  CHECK_FIELD(DravRepositoryStatusRevisionEventData, revision_local_number, 216, 8);
  CHECK_FIELD(DravRepositoryStatusRevisionEventData, revision_remote, 224, 32);
  CHECK_FIELD(DravRepositoryStatusRevisionEventData, revision_remote_number, 256, 8);
  CHECK_FIELD(DravRepositoryStatusRevisionEventData, is_local_ahead, 264, 1);
  CHECK_FIELD(DravRepositoryStatusRevisionEventData, is_remote_ahead, 265, 1);
  CHECK_FIELD(DravRepositoryStatusRevisionEventData, remote_available, 266, 1);
  CHECK_FIELD(DravRepositoryStatusRevisionEventData, remote_authorized, 267, 1);
  CHECK_FIELD(DravRepositoryStatusRevisionEventData, remote_branch_exist, 268, 1);
  CHECK_EQ(sizeof(DravRepositoryStatusRevisionEventData), 272);
  CHECK_FIELD(DravRepositoryStatusFileEventData, path, 0, 16);
  CHECK_FIELD(DravRepositoryStatusFileEventData, size, 16, 8);
  CHECK_FIELD(DravRepositoryStatusFileEventData, action, 24, 2);
  CHECK_FIELD(DravRepositoryStatusFileEventData, node_kind, 28, 4);
  CHECK_FIELD(DravRepositoryStatusFileEventData, is_staged, 32, 1);
  CHECK_FIELD(DravRepositoryStatusFileEventData, is_dirty, 39, 1);
  CHECK_FIELD(DravRepositoryStatusFileEventData, from_path, 40, 16);
  CHECK_FIELD(DravRepositoryStatusCountEventData, files, 8, 8);
  CHECK_FIELD(DravRepositoryStatusSummaryEventData, copied, 32, 8);
  CHECK_EQ(DRAV_EVENT_STATUS_SWITCH_INTERRUPTED, 147);
  CHECK_FIELD(DravRepositoryStatusSwitchEventData, branch, 0, 16);
  CHECK_FIELD(DravRepositoryStatusSwitchEventData, branch_name, 16, 16);
  CHECK_FIELD(DravRepositoryStatusSwitchEventData, target, 32, 32);
  CHECK_EQ(sizeof(DravRepositoryStatusSwitchEventData), 64);
  CHECK_EQ(DRAV_EVENT_STATUS_MERGE_INTERRUPTED, 148);
  CHECK_FIELD(DravRepositoryStatusMergeEventData, branch, 0, 16);
  CHECK_FIELD(DravRepositoryStatusMergeEventData, branch_name, 16, 16);
  CHECK_FIELD(DravRepositoryStatusMergeEventData, staged, 32, 32);
  CHECK_FIELD(DravRepositoryStatusMergeEventData, kind, 64, 1);
  CHECK_EQ(sizeof(DravRepositoryStatusMergeEventData), 72);
  CHECK_FIELD(DravRepositoryVerifyEndEventData, staged, 0, 32);
  CHECK_EQ(offsetof(DravEvent, data.status_revision.remote_branch_exist), 276);
  CHECK_FIELD(DravFileStageCountData, total, 64, 8);
  CHECK_FIELD(DravFileStageStateEventData, staged, 16, 32);
  CHECK_FIELD(DravRevisionSyncFileEventData, path, 0, 16);
  CHECK_FIELD(DravRevisionSyncFileEventData, size, 16, 8);
  CHECK_FIELD(DravRevisionSyncFileEventData, action, 24, 2);
  CHECK_FIELD(DravRevisionSyncFileEventData, is_file, 28, 1);
  CHECK_FIELD(DravFileResetStartEventData, paths, 0, 8);
  CHECK_FIELD(DravFileResetCountData, directories_reset, 0, 8);
  CHECK_FIELD(DravFileResetCountData, files_deleted, 24, 8);
  CHECK_EQ(offsetof(DravEvent, data.file_reset.path), 8);
  CHECK_EQ(offsetof(DravEvent, data.file_reset.action), 24);
  CHECK_EQ(offsetof(DravEvent, data.file_reset.previous_path), 32);
  /* File inspection: offsets of the event record, payload from 8. */
  CHECK_EQ(offsetof(DravEvent, data.file_info.path), 8);
  CHECK_EQ(offsetof(DravEvent, data.file_info.context), 24);
  CHECK_EQ(offsetof(DravEvent, data.file_info.hash), 40);
  CHECK_EQ(offsetof(DravEvent, data.file_info.is_file), 72);
  CHECK_EQ(offsetof(DravEvent, data.file_info.is_directory), 73);
  CHECK_EQ(offsetof(DravEvent, data.file_info.modified), 74);
  CHECK_EQ(offsetof(DravEvent, data.file_info.missing), 75);
  CHECK_EQ(offsetof(DravEvent, data.file_info.untracked), 76);
  CHECK_EQ(offsetof(DravEvent, data.file_info.mode), 78);
  CHECK_EQ(offsetof(DravEvent, data.file_info.size), 80);
  CHECK_EQ(offsetof(DravEvent, data.file_info.local_size), 88);
  CHECK_EQ(offsetof(DravEvent, data.file_info.local_hash), 96);
  CHECK_EQ(offsetof(DravEvent, data.file_info.filtered_size), 128);
  CHECK_EQ(offsetof(DravEvent, data.file_diff.path), 8);
  CHECK_EQ(offsetof(DravEvent, data.file_diff.diff), 24);
  CHECK_EQ(offsetof(DravEvent, data.file_diff.change), 40);
  CHECK_EQ(offsetof(DravEvent, data.file_hash.path), 8);
  CHECK_EQ(offsetof(DravEvent, data.file_hash.size), 24);
  CHECK_EQ(offsetof(DravEvent, data.file_hash.hash), 32);
  CHECK_EQ(offsetof(DravEvent, data.file_history.path), 8);
  CHECK_EQ(offsetof(DravEvent, data.file_history.repository), 24);
  CHECK_EQ(offsetof(DravEvent, data.file_history.revision), 40);
  CHECK_EQ(offsetof(DravEvent, data.file_history.revision_number), 72);
  CHECK_EQ(offsetof(DravEvent, data.file_history.parent_self), 80);
  CHECK_EQ(offsetof(DravEvent, data.file_history.parent_other), 112);
  CHECK_EQ(offsetof(DravEvent, data.file_history.address), 144);
  CHECK_EQ(offsetof(DravEvent, data.file_history.size), 192);
  CHECK_EQ(offsetof(DravEvent, data.file_history.action), 200);
  CHECK_EQ(offsetof(DravEvent, data.file_write.path), 8);
  CHECK_FIELD(DravFileObliterateEventData, address, 0, 48);
  CHECK_FIELD(DravFileObliterateEventData, obliterated, 48, 8);
  CHECK_FIELD(DravFileObliterateEventData, purged, 56, 8);
  CHECK_EQ(offsetof(DravEvent, data.file_dump.address), 8);
  CHECK_EQ(offsetof(DravEvent, data.file_dump.flags), 56);
  CHECK_EQ(offsetof(DravEvent, data.file_dump.size_payload), 60);
  CHECK_EQ(offsetof(DravEvent, data.file_dump.size_content), 64);
  CHECK_EQ(offsetof(DravEvent, data.file_dump.match), 72);
  CHECK_EQ(offsetof(DravEvent, data.stage_file.from_path), 8);
  CHECK_EQ(offsetof(DravEvent, data.stage_file.path), 24);
  CHECK_EQ(offsetof(DravEvent, data.stage_file.action), 40);
  /* Unstaging: 109/110 counters directories, reserved, files, links, total; 111 repository
   * then staged state; 112 path at 8, kind at 24. */
  CHECK_FIELD(DravFileUnstageCountData, files, 16, 8);
  CHECK_FIELD(DravFileUnstageCountData, total, 32, 8);
  CHECK_FIELD(DravFileUnstageAnchorEventData, staged, 16, 32);
  CHECK_EQ(sizeof(DravBranchSwitchData), 136);
  CHECK_FIELD(DravBranchSwitchData, branch, 0, 16);
  CHECK_FIELD(DravBranchSwitchData, branch_name, 16, 16);
  CHECK_FIELD(DravBranchSwitchData, latest, 32, 32);
  CHECK_FIELD(DravBranchSwitchData, remote_latest, 64, 32);
  CHECK_FIELD(DravBranchSwitchData, target, 96, 32);
  CHECK_FIELD(DravBranchSwitchData, remote_sync, 128, 4);
  CHECK_EQ(offsetof(DravEvent, data.unstage_node.path), 8);
  CHECK_EQ(offsetof(DravEvent, data.unstage_node.kind), 24);
  CHECK_EQ(DRAV_EVENT_UNSTAGE_START, 108);
  CHECK_EQ(DRAV_EVENT_UNSTAGE_NODE, 112);
  CHECK_EQ(DRAV_EVENT_PATH_IGNORED, 130);
  /* Revision inspection, restore and revert events, at their offsets in the event record. */
  CHECK_EQ(offsetof(DravEvent, data.revision_info.revision), 24);
  CHECK_EQ(offsetof(DravEvent, data.revision_info.revision_number), 56);
  CHECK_EQ(offsetof(DravEvent, data.revision_info.parent_self), 64);
  CHECK_EQ(offsetof(DravEvent, data.revision_info.parent_other), 96);
  CHECK_EQ(offsetof(DravEvent, data.revision_info_delta.size), 24);
  CHECK_EQ(offsetof(DravEvent, data.revision_info_delta.action), 32);
  CHECK_EQ(offsetof(DravEvent, data.revision_info_delta.modified), 36);
  CHECK_EQ(offsetof(DravEvent, data.revision_info_delta.merged), 37);
  CHECK_EQ(offsetof(DravEvent, data.revision_info_delta.is_file), 38);
  CHECK_EQ(offsetof(DravEvent, data.revision_diff_file.action), 24);
  CHECK_EQ(offsetof(DravEvent, data.revision_diff_file.source_is_file), 28);
  CHECK_EQ(offsetof(DravEvent, data.revision_diff_file.target_is_file), 29);
  CHECK_EQ(offsetof(DravEvent, data.revision_diff_file.source_address), 30);
  CHECK_EQ(offsetof(DravEvent, data.revision_diff_file.target_address), 78);
  CHECK_EQ(offsetof(DravEvent, data.revision_find.revision), 8);
  CHECK_EQ(offsetof(DravEvent, data.history_branch.branch_id), 24);
  CHECK_EQ(offsetof(DravEvent, data.history_entry.revision_number), 40);
  CHECK_EQ(offsetof(DravEvent, data.history_entry.parent_self), 48);
  CHECK_EQ(offsetof(DravEvent, data.history_entry.parent_other), 80);
  CHECK_EQ(offsetof(DravEvent, data.revision_resolve.branch_id), 24);
  CHECK_EQ(offsetof(DravEvent, data.revision_resolve.signature), 40);
  CHECK_EQ(offsetof(DravEvent, data.revision_resolve.revision_number), 56);
  CHECK_EQ(offsetof(DravEvent, data.revision_resolve.remote_allowed), 64);
  CHECK_EQ(offsetof(DravEvent, data.revision_resolve.local_allowed), 65);
  CHECK_EQ(offsetof(DravEvent, data.restore_count.count), 8);
  CHECK_EQ(offsetof(DravEvent, data.restore_file.action), 24);
  CHECK_EQ(offsetof(DravEvent, data.restore_file.size), 32);
  CHECK_EQ(offsetof(DravEvent, data.restore_file.is_file), 40);
  CHECK_EQ(offsetof(DravEvent, data.restore_file.is_directory), 41);
  CHECK_EQ(offsetof(DravEvent, data.restore_file.is_link), 42);
  CHECK_EQ(offsetof(DravEvent, data.restore_push.reserved), 16);
  CHECK_EQ(offsetof(DravEvent, data.restore.revision_number), 40);
  CHECK_EQ(offsetof(DravEvent, data.revert_start.revision), 24);
  CHECK_EQ(offsetof(DravEvent, data.revert_start.revision_number), 56);
  CHECK_EQ(offsetof(DravEvent, data.revert.progress.discovery_complete), 72);
  CHECK_EQ(offsetof(DravEvent, data.revert.staged), 80);
  CHECK_EQ(offsetof(DravEvent, data.revert.conflict), 112);
  CHECK_EQ(offsetof(DravEvent, data.revert_abort_start.current), 40);
  CHECK_EQ(offsetof(DravEvent, data.revert_path.path), 8);
  CHECK_EQ(offsetof(DravEvent, data.revert_staged.staged), 24);
  CHECK_EQ(sizeof(DravEvent), 280);
  /* Lock events: kind 120, 121, 126 path at 8; 122, 124 count at 8; 123 path 8, owner 24,
   * time 40; 125 branch 8, path 24, owner 40, time 56; 127 zero at 8. */
  CHECK_EQ(offsetof(DravEvent, data.lock_acquired.path), 8);
  CHECK_EQ(offsetof(DravEvent, data.lock_not_acquired.path), 8);
  CHECK_EQ(offsetof(DravEvent, data.lock_released.path), 8);
  CHECK_EQ(offsetof(DravEvent, data.lock_count.count), 8);
  CHECK_EQ(offsetof(DravEvent, data.lock_status.path), 8);
  CHECK_EQ(offsetof(DravEvent, data.lock_status.owner), 24);
  CHECK_EQ(offsetof(DravEvent, data.lock_status.timestamp_ms), 40);
  CHECK_EQ(offsetof(DravEvent, data.lock_query.branch), 8);
  CHECK_EQ(offsetof(DravEvent, data.lock_query.path), 24);
  CHECK_EQ(offsetof(DravEvent, data.lock_query.owner), 40);
  CHECK_EQ(offsetof(DravEvent, data.lock_query.timestamp_ms), 56);
  CHECK_EQ(offsetof(DravEvent, data.lock_released_none.zero), 8);
  CHECK_EQ(DRAV_EVENT_LOCK_ACQUIRED, 120);
  CHECK_EQ(DRAV_EVENT_LOCK_NOT_ACQUIRED, 121);
  CHECK_EQ(DRAV_EVENT_LOCK_STATUS_COUNT, 122);
  CHECK_EQ(DRAV_EVENT_LOCK_STATUS, 123);
  CHECK_EQ(DRAV_EVENT_LOCK_QUERY_COUNT, 124);
  CHECK_EQ(DRAV_EVENT_LOCK_QUERY, 125);
  CHECK_EQ(DRAV_EVENT_LOCK_RELEASED, 126);
  CHECK_EQ(DRAV_EVENT_LOCK_RELEASED_NONE, 127);
  CHECK_EQ(DRAV_EVENT_FILE_METADATA_CLEAR, 128);
  CHECK_EQ(DRAV_EVENT_REVISION_METADATA_CLEAR, 129);
  CHECK_EQ(offsetof(DravEvent, data.file_metadata_clear.path), 8);
  CHECK_EQ(offsetof(DravEvent, data.revision_metadata_clear.staged), 8);
  CHECK_EQ(sizeof(DravRevisionMetadataClearEventData), 32);
  /* Configuration, shared-store and storage events, as offsets into the event record. */
  CHECK_EQ(offsetof(DravEvent, data.repository_config.key), 8);
  CHECK_EQ(offsetof(DravEvent, data.repository_config.value), 24);
  CHECK_EQ(offsetof(DravEvent, data.shared_store_created.path), 8);
  CHECK_EQ(offsetof(DravEvent, data.shared_store_info.use_automatically), 8);
  CHECK_EQ(offsetof(DravEvent, data.shared_store_info.remote_urls), 16);
  CHECK_EQ(offsetof(DravEvent, data.shared_store_info.paths), 32);
  CHECK_EQ(offsetof(DravEvent, data.shared_store_info.exists), 48);
  CHECK_EQ(offsetof(DravEvent, data.storage_open.handle_id), 8);
  CHECK_EQ(offsetof(DravEvent, data.storage_result.id), 8);
  CHECK_EQ(offsetof(DravEvent, data.storage_result.address), 16);
  CHECK_EQ(offsetof(DravEvent, data.storage_result.code), 64);
  CHECK_EQ(offsetof(DravEvent, data.storage_get_size.size), 64);
  CHECK_EQ(offsetof(DravEvent, data.storage_get_data.offset), 64);
  CHECK_EQ(offsetof(DravEvent, data.storage_get_data.data), 72);
  CHECK_EQ(offsetof(DravEvent, data.storage_get_data.len), 80);
  CHECK_EQ(sizeof(DravStorageFragment), 16);
  CHECK_FIELD(DravStorageFragment, size_payload, 4, 4);
  CHECK_FIELD(DravStorageFragment, size_content, 8, 8);
  CHECK_EQ(offsetof(DravEvent, data.storage_metadata.fragment), 64);
  CHECK_EQ(offsetof(DravEvent, data.storage_metadata.code), 80);
  CHECK_EQ(offsetof(DravEvent, data.storage_copy.source_partition), 16);
  CHECK_EQ(offsetof(DravEvent, data.storage_copy.target_partition), 32);
  CHECK_EQ(offsetof(DravEvent, data.storage_copy.address), 48);
  CHECK_EQ(offsetof(DravEvent, data.storage_copy.target_context), 96);
  CHECK_EQ(offsetof(DravEvent, data.storage_copy.code), 112);
  CHECK_EQ(offsetof(DravEvent, data.storage_obliterate.address), 16);
  CHECK_EQ(offsetof(DravEvent, data.storage_obliterate.local_done), 64);
  CHECK_EQ(offsetof(DravEvent, data.storage_obliterate.remote_skipped), 67);
  CHECK_EQ(offsetof(DravEvent, data.storage_obliterate.code), 68);
  CHECK_EQ(offsetof(DravEvent, data.storage_upload.skipped), 64);
  CHECK_EQ(offsetof(DravEvent, data.storage_upload.code), 68);
  CHECK_EQ(DRAV_EVENT_REPOSITORY_CONFIG, 139);
  CHECK_EQ(DRAV_EVENT_SHARED_STORE_CREATED, 188);
  CHECK_EQ(DRAV_EVENT_SHARED_STORE_INFO, 189);
  CHECK_EQ(DRAV_EVENT_STORAGE_OPEN, 191);
  CHECK_EQ(DRAV_EVENT_STORAGE_UPLOAD, 199);
  /* Dependency events: offsets into the event record (payload from 8). */
  CHECK_EQ(offsetof(DravEvent, data.dependency_add_begin.dependency_count), 16);
  CHECK_EQ(offsetof(DravEvent, data.dependency_item.source), 8);
  CHECK_EQ(offsetof(DravEvent, data.dependency_item.dependency), 24);
  CHECK_EQ(offsetof(DravEvent, data.dependency_item.tags), 40);
  CHECK_EQ(offsetof(DravEvent, data.dependency_add_end.added_count), 8);
  CHECK_EQ(offsetof(DravEvent, data.dependency_remove_begin.dependency_count), 16);
  CHECK_EQ(offsetof(DravEvent, data.dependency_remove_end.removed_count), 8);
  CHECK_EQ(offsetof(DravEvent, data.dependency_list_begin.path_count), 8);
  CHECK_EQ(offsetof(DravEvent, data.dependency_list_path.entry_count), 24);
  CHECK_EQ(offsetof(DravEvent, data.dependency_list_entry.tags), 24);
  CHECK_EQ(offsetof(DravEvent, data.dependency_list_entry.indirect), 40);
  CHECK_EQ(offsetof(DravEvent, data.dependency_list_path_end.path), 8);
  CHECK_EQ(offsetof(DravEvent, data.dependency_list_end.entry_count), 8);
  CHECK_EQ(DRAV_EVENT_DEPENDENCY_ADD_BEGIN, 87);
  CHECK_EQ(DRAV_EVENT_DEPENDENCY_LIST_END, 97);
  /* Layer events 114/115 and 116. */
  CHECK_EQ(offsetof(DravEvent, data.layer.repository), 24);
  CHECK_EQ(offsetof(DravEvent, data.layer.source_path), 40);
  CHECK_EQ(offsetof(DravEvent, data.layer.metadata), 56);
  CHECK_EQ(offsetof(DravEvent, data.layer.revision), 72);
  CHECK_EQ(offsetof(DravEvent, data.layer_removed.repository), 24);
  CHECK_EQ(offsetof(DravEvent, data.layer_removed.source_path), 40);
  CHECK_EQ(offsetof(DravEvent, data.layer_removed.revision), 56);
  CHECK_EQ(offsetof(DravEvent, data.layer_removed.discarded_modified), 88);
  CHECK_EQ(offsetof(DravEvent, data.layer_removed.purged), 89);
  CHECK_EQ(offsetof(DravEvent, data.layer_removed.file_count), 96);
  CHECK_EQ(offsetof(DravEvent, data.layer_removed.directory_count), 104);
  CHECK_EQ(offsetof(DravEvent, data.layer_removed.modified_count), 112);
  CHECK_EQ(DRAV_EVENT_LAYER_ADDED, 114);
  CHECK_EQ(DRAV_EVENT_LAYER_LISTED, 115);
  CHECK_EQ(DRAV_EVENT_LAYER_REMOVED, 116);
  /* Link events 118 and 119. */
  CHECK_EQ(offsetof(DravEvent, data.link_change.repository), 24);
  CHECK_EQ(offsetof(DravEvent, data.link_change.branch), 40);
  CHECK_EQ(offsetof(DravEvent, data.link_change.revision), 56);
  CHECK_EQ(offsetof(DravEvent, data.link_change.change), 88);
  CHECK_EQ(offsetof(DravEvent, data.link_entry.repository), 8);
  CHECK_EQ(offsetof(DravEvent, data.link_entry.node), 24);
  CHECK_EQ(offsetof(DravEvent, data.link_entry.path), 32);
  CHECK_EQ(offsetof(DravEvent, data.link_entry.target_node), 48);
  CHECK_EQ(offsetof(DravEvent, data.link_entry.target_path), 56);
  CHECK_EQ(offsetof(DravEvent, data.link_entry.branch), 72);
  CHECK_EQ(offsetof(DravEvent, data.link_entry.branch_name), 88);
  CHECK_EQ(offsetof(DravEvent, data.link_entry.revision), 104);
  CHECK_EQ(offsetof(DravEvent, data.link_entry.entry_flags), 136);
  CHECK_EQ(DRAV_EVENT_LINK_CHANGED, 118);
  CHECK_EQ(DRAV_EVENT_LINK_ENTRY, 119);
  /* Kind 5: a zero word at 8. */
  CHECK_EQ(offsetof(DravEvent, data.end.zero), 8);
  CHECK_EQ(DRAV_EVENT_ERROR, 1);
  CHECK_EQ(DRAV_EVENT_COMPLETION, 2);
  CHECK_EQ(DRAV_EVENT_METADATA, 3);
  CHECK_EQ(DRAV_EVENT_LOG, 4);
  CHECK_EQ(DRAV_EVENT_END, 5);
  /* Push events 65 to 75. */
  CHECK_EQ(DRAV_EVENT_BRANCH_PUSH_START, 65);
  CHECK_EQ(DRAV_EVENT_BRANCH_PUSHED, 75);
  CHECK_EQ(offsetof(DravEvent, data.push_start.remote_url), 8);
  CHECK_EQ(offsetof(DravEvent, data.push_start.repository), 24);
  CHECK_EQ(offsetof(DravEvent, data.push_start.branch), 40);
  CHECK_EQ(offsetof(DravEvent, data.push_start.branch_name), 56);
  CHECK_EQ(offsetof(DravEvent, data.push_start.remote_latest), 72);
  CHECK_EQ(offsetof(DravEvent, data.push_start.revision), 104);
  CHECK_EQ(offsetof(DravEvent, data.push_start.remote_changes), 136);
  CHECK_EQ(offsetof(DravEvent, data.push_start.revisions), 144);
  CHECK_EQ(offsetof(DravEvent, data.push_start.in_sync), 152);
  CHECK_EQ(offsetof(DravEvent, data.push_start.is_layer), 155);
  CHECK_EQ(offsetof(DravEvent, data.push_rebase.parent), 40);
  CHECK_EQ(offsetof(DravEvent, data.push_rebase.new_parent), 72);
  CHECK_EQ(offsetof(DravEvent, data.push_query.reserved), 16);
  CHECK_EQ(offsetof(DravEvent, data.push_progress.fragments_total), 16);
  CHECK_EQ(offsetof(DravEvent, data.push_progress.bytes_sent), 32);
  CHECK_EQ(offsetof(DravEvent, data.push_uploaded.bytes_pushed), 16);
  CHECK_EQ(offsetof(DravEvent, data.push_revision.revision), 40);
  CHECK_EQ(offsetof(DravEvent, data.push_signature.revision_number), 72);
  CHECK_EQ(offsetof(DravEvent, data.pushed.latest), 40);
  CHECK_EQ(offsetof(DravEvent, data.pushed.revision_number), 72);
  CHECK_EQ(offsetof(DravEvent, data.pushed.message), 80);
  CHECK_EQ(offsetof(DravEvent, data.pushed.fast_forward_merged), 96);
  /* Sync events 176 and 179. */
  CHECK_EQ(offsetof(DravEvent, data.sync_start.repository), 24);
  CHECK_EQ(offsetof(DravEvent, data.sync_start.branch), 40);
  CHECK_EQ(offsetof(DravEvent, data.sync_start.branch_name), 56);
  CHECK_EQ(offsetof(DravEvent, data.sync_start.current_revision), 72);
  CHECK_EQ(offsetof(DravEvent, data.sync_start.current_revision_number), 104);
  CHECK_EQ(offsetof(DravEvent, data.sync_start.target_revision), 112);
  CHECK_EQ(offsetof(DravEvent, data.sync_start.target_revision_number), 144);
  CHECK_EQ(offsetof(DravEvent, data.sync_start.target_is_latest), 152);
  CHECK_EQ(offsetof(DravEvent, data.sync_start.target_is_local), 153);
  CHECK_EQ(offsetof(DravEvent, data.synced.revision), 24);
  CHECK_EQ(offsetof(DravEvent, data.synced.revision_number), 56);
  CHECK_EQ(offsetof(DravEvent, data.synced.merge), 64);
  CHECK_EQ(offsetof(DravEvent, data.synced.conflict), 65);
  /* Clone events 132 to 137. */
  CHECK_EQ(offsetof(DravEvent, data.clone_start.branch_name), 24);
  CHECK_EQ(offsetof(DravEvent, data.clone_start.revision), 40);
  CHECK_EQ(offsetof(DravEvent, data.clone_start.target_path), 72);
  CHECK_EQ(offsetof(DravEvent, data.clone_progress.remote_fetches), 48);
  CHECK_EQ(offsetof(DravEvent, data.clone_progress.discovery_complete), 72);
  CHECK_EQ(offsetof(DravEvent, data.clone_done.revision), 24);
  CHECK_EQ(offsetof(DravEvent, data.clone_done.count), 56);
  CHECK_EQ(offsetof(DravEvent, data.clone_count.count), 8);
  CHECK_EQ(offsetof(DravEvent, data.clone_dependency.dependency), 24);
  CHECK_EQ(offsetof(DravEvent, data.clone_dependency.tags), 40);
  /* Notification events 181 to 187. */
  CHECK_EQ(DRAV_EVENT_NOTIFICATION_BRANCH_CREATED, 181);
  CHECK_EQ(DRAV_EVENT_NOTIFICATION_SUBSCRIPTION_ENDED, 187);
  CHECK_EQ(offsetof(DravEvent, data.notification_branch.branch), 8);
  CHECK_EQ(offsetof(DravEvent, data.notification_pushed.revision_number), 40);
  CHECK_EQ(offsetof(DravEvent, data.notification_pushed.branch), 48);
  CHECK_EQ(offsetof(DravEvent, data.notification_pushed.user_id), 64);
  CHECK_EQ(offsetof(DravEvent, data.notification_resource.branch), 24);
  CHECK_EQ(offsetof(DravEvent, data.notification_resource.paths), 40);
  CHECK_EQ(offsetof(DravEvent, data.notification_subscription.repository), 8);
  CHECK_EQ(sizeof(DravEvent), 280);
}

static void check_log_configure_args(void) {
  CHECK_EQ(sizeof(DravLogConfigureArgs), 56);
  CHECK_EQ(offsetof(struct align_of_log_configure, v), 8);
  CHECK_FIELD(DravLogConfigureArgs, file_logging, 0, 1);
  CHECK_FIELD(DravLogConfigureArgs, reserved_1, 1, 1);
  CHECK_FIELD(DravLogConfigureArgs, folder, 8, 16);
  CHECK_FIELD(DravLogConfigureArgs, prefix, 24, 16);
  CHECK_FIELD(DravLogConfigureArgs, reserved_40, 40, 12);
  CHECK_FIELD(DravLogConfigureArgs, max_files, 52, 4);
}

static void check_process_wide_calls(void) {
  DravEvent event;
  const char *version = drav_version();
  const char *directory = drav_user_directory();

  memset(&event, 0, sizeof event);
  event.kind = DRAV_EVENT_COMPLETION;
  CHECK_EQ(drav_event_type(&event), 2);
  event.kind = 212;
  CHECK_EQ(drav_event_type(&event), 212);

  CHECK_EQ(strcmp(version, "0.8.3+201"), 0);
  CHECK_EQ(version == drav_version(), 1);
  CHECK_EQ(directory != NULL, 1);
  CHECK_EQ(directory == drav_user_directory(), 1);
}

/* What one call's callback saw. */
struct seen_events {
  uint32_t kinds[64];
  unsigned count;
  uint32_t status;
  int error_has_text;
};

static void record_event(const DravEvent *event, uint64_t user_data) {
  struct seen_events *seen = (struct seen_events *)(uintptr_t)user_data;
  uint32_t kind = drav_event_type(event);
  if (kind == DRAV_EVENT_LOG) return;
  if (seen->count < 64) seen->kinds[seen->count] = kind;
  ++seen->count;
  if (kind == DRAV_EVENT_COMPLETION) seen->status = event->data.completion.status;
  if (kind == DRAV_EVENT_ERROR) seen->error_has_text = event->data.error.message.len != 0;
}

/* A blocking call on a folder without a repository, from C: it has delivered its error, its
 * completion with status 1 and the end of events by the time it returns. */
static void check_failing_call(void) {
  static const char path[] = "/nonexistent/drav-c-caller";
  drav_globals_t globals;
  struct seen_events seen;
  uint32_t status;
  memset(&globals, 0, sizeof globals);
  memset(&seen, 0, sizeof seen);
  globals.repository_path.ptr = path;
  globals.repository_path.len = sizeof path - 1;
  status = drav_link_list(&globals, NULL, (uint64_t)(uintptr_t)&seen, record_event);
  CHECK_EQ(status, 1);
  CHECK_EQ(seen.count, 3);
  CHECK_EQ(seen.kinds[0], DRAV_EVENT_ERROR);
  CHECK_EQ(seen.kinds[1], DRAV_EVENT_COMPLETION);
  CHECK_EQ(seen.kinds[2], DRAV_EVENT_END);
  CHECK_EQ(seen.status, 1);
  CHECK_EQ(seen.error_has_text, 1);
}

int main(void) {
  check_values();
  check_globals();
  check_events();
  check_log_configure_args();
  check_process_wide_calls();
  check_failing_call();
  CHECK_EQ(drav_shutdown(), 0);
  check_failing_call(); /* after a shutdown, calls still end cleanly */
  CHECK_EQ(drav_shutdown(), 0);
  if (failures != 0) {
    fprintf(stderr, "%d layout checks failed\n", failures);
    return 1;
  }
  printf("all layout checks passed\n");
  return 0;
}
