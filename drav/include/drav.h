/*
 * The public C interface of libdrav. Plain C99; the only header callers include.
 *
 * libdrav keeps large binary projects under version control. A repository is a working tree,
 * the folder of a project's files, with a `.drav` folder in it that holds the local stores of
 * content (cut into chunks, compressed, addressed by hash), the revisions made of it, the
 * branches and what is staged for the next commit; a remote service keeps the shared copy,
 * reached over gRPC and QUIC. A program drives it through the calls below, in families: the
 * repository calls (create, clone, status), the file calls (stage, reset, inspect), the
 * revision calls (commit, history, sync), the branch calls (create, switch, merge, push), and
 * links, layers, locks, sign-in, notifications, shared stores and storage handles.
 *
 * Calls and events.
 *
 * Blocking and asynchronous forms. Every call exists in a blocking form
 * `drav_<family>_<call>` and an asynchronous form `drav_<family>_<call>_async`. Both take, in
 * this order: the globals record, the call's argument record, a user-data word and a callback.
 * Results, progress, log lines and errors reach the caller only as events passed to the
 * callback, one at a time and in order, on a library thread (never on the thread that called a
 * blocking form). The last event of every call is kind 5 (end of events); after it the callback
 * is never called again for that call, and the caller may release whatever its user-data word
 * points to. A null callback means the call delivers no events; it still runs and returns its
 * status.
 *
 * Records and their memory. Both records are copied before a call function returns, so the
 * caller may free or change them as soon as it has returned. The one exception is the data of
 * the items of `drav_storage_put`: those bytes are read from the caller's buffers while the call
 * runs and must stay valid until the blocking form returns or the `_async` form's completion
 * event arrives. Event records and everything inside them belong to the library and are valid
 * only during the callback that receives them.
 *
 * The status word. The blocking form returns the status word (0 success, 1 failure; treat any
 * nonzero value as failure) after the end-of-events event has been delivered; a failed call has
 * delivered an error event (kind 1) and then the completion event (kind 2) with the same status.
 * Two cases differ: `drav_service_start` and `drav_service_stop` without the service mode
 * deliver no event at all, not even kind 5; and a successful `drav_notification_subscribe`
 * returns while its notification events go on, its kind 5 following the unsubscribe. The
 * blocking form must not be called from a library thread: inside a callback only `_async` forms
 * may be called (a blocking call there fails with status 1: its error, completion and
 * end-of-events events may arrive after it has returned).
 */
#ifndef DRAV_H
#define DRAV_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define DRAV_EXPORT __attribute__((visibility("default")))
#else
#define DRAV_EXPORT
#endif

/*
 * Versions and compatibility.
 *
 * The library's version. It is written in one place, the DRAV_VERSION lines of drav.h: the
 * build reads them for the shared library's version and soname (libdrav.so.MAJOR), the
 * pkg-config file and the CMake package, and `drav_version` returns DRAV_VERSION_STRING. A
 * program compiled against one version can test DRAV_VERSION_NUMBER (MAJOR * 10000 + MINOR *
 * 100 + PATCH) at compile time and compare it with what `drav_version` reports at run time.
 *
 * Compatibility. A program built against one MAJOR.MINOR runs with every later library of the
 * same MAJOR (the soname is libdrav.so.MAJOR). The records carry no size or version field, so
 * a library cannot tell an older, smaller record from a newer one: within one MAJOR the layout
 * of every record the caller fills (the globals and each call's argument record, with the
 * item records inside them) never changes: no field is added, removed, moved, resized or given
 * another meaning, and the reserved bytes stay reserved (a field may get a clearer name, the
 * old one staying as a synonym). New fields come with a new call, whose record is new, or with
 * the next MAJOR. Within one MAJOR exports are added and never removed. Event records are the
 * library's own, passed by pointer: new event kinds may be added (a callback ignores kinds it
 * does not know) and the union of their data may grow, but the layout of an existing kind's
 * data stays as it is. drav/abi/ keeps the layout of this MAJOR's records, and the build's
 * tests refuse a header that departs from it.
 */

#define DRAV_VERSION_MAJOR 0
#define DRAV_VERSION_MINOR 8
#define DRAV_VERSION_PATCH 3
#define DRAV_VERSION_BUILD 201
/* The version as one number, MAJOR * 10000 + MINOR * 100 + PATCH, for tests at compile time. */
#define DRAV_VERSION_NUMBER (DRAV_VERSION_MAJOR * 10000 + DRAV_VERSION_MINOR * 100 + DRAV_VERSION_PATCH)
#define DRAV_VERSION_TEXT_(value) #value
#define DRAV_VERSION_TEXT(value) DRAV_VERSION_TEXT_(value)
#define DRAV_VERSION_STRING                                                                     \
  DRAV_VERSION_TEXT(DRAV_VERSION_MAJOR) "." DRAV_VERSION_TEXT(DRAV_VERSION_MINOR) "."            \
  DRAV_VERSION_TEXT(DRAV_VERSION_PATCH) "+" DRAV_VERSION_TEXT(DRAV_VERSION_BUILD)

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------- */
/* Values                                                                                   */
/* ---------------------------------------------------------------------------------------- */

/*
 * A length-counted byte string. `len` is authoritative: the text may hold 0 bytes, and a
 * string with `len` 0 is empty and its `ptr` is never read (it may be null). Strings passed
 * in need no terminator; strings handed out by the library carry a 0 byte after the text.
 */
typedef struct DravString {
  const char *ptr;
  uint64_t len;
} DravString;
typedef DravString drav_string_t;

/* A length-counted array of strings; `ptr` null or `len` 0 is the empty array. */
typedef struct DravStringArray {
  const DravString *ptr;
  uint64_t len;
} DravStringArray;

/* Where a branch lives. Only bit 0 is examined: odd values mean remote. */
typedef uint32_t DravBranchLocation;
#define DRAV_BRANCH_LOCATION_LOCAL 0u
#define DRAV_BRANCH_LOCATION_REMOTE 1u

/* Element type of the `formats` arrays of the metadata-set records. */
typedef uint32_t DravMetadataType;
#define DRAV_METADATA_TYPE_BINARY 0u  /* the value names a file whose content is stored */
#define DRAV_METADATA_TYPE_NUMERIC 1u /* decimal text of an unsigned 64-bit number */
#define DRAV_METADATA_TYPE_STRING 2u  /* the text itself */

/* Log levels; a message is emitted when its level is at least the threshold. */
typedef uint32_t DravLogLevel;
#define DRAV_LOG_LEVEL_NONE 0u
#define DRAV_LOG_LEVEL_TRACE 1u
#define DRAV_LOG_LEVEL_DEBUG 2u
#define DRAV_LOG_LEVEL_INFO 3u
#define DRAV_LOG_LEVEL_WARN 4u
#define DRAV_LOG_LEVEL_ERROR 5u

/* Status words of the blocking forms and of the completion event. */
#define DRAV_STATUS_SUCCESS 0u
#define DRAV_STATUS_FAILURE 1u

/*
 * Conventions every call follows.
 *
 * Callbacks. The events of one call reach its callback one at a time and in order. The
 * callbacks of different calls run on library threads of their own and can run at the same
 * time (several calls in flight deliver their events concurrently, to the same callback when
 * the caller passes the same one): a callback shared between calls must guard what it changes.
 *
 * Paths. A path in an argument record is a user path: absolute, or relative to the process's
 * current directory (not to `repository_path`). It must lie inside the working tree: the
 * comparison is exact, byte for byte and at a folder boundary, after "." and repeated "/" are
 * dropped; symbolic links are not resolved. A call that takes one path fails on a path outside
 * the working tree (code 1, "invalid path: ..."). A call that takes a list either fails on the
 * first such path (the field says "all-or-nothing") or reports each one with an event of kind
 * 130 carrying the path exactly as given and goes on with the others ("skip-and-report": file
 * stage, unstage, dirty, stage merge and reset, and the merge and revert resolve calls); such a
 * call succeeds with status 0 even when every path was refused, so a caller that needs the
 * paths acted on watches for kind 130. Names taken from stored or remote data
 * are checked before anything is written: a name that would leave the working tree, or reach
 * it through a symbolic link among its folders, is refused.
 *
 * Repository URLs. The `repository_url` of create and clone, and the remote URLs, have the
 * form scheme://host[:port]/name, the name being the path without its leading and trailing "/"
 * (for example "team/project"). Schemes: "dravs", "zorqs" and "grpcs" (TLS, port 443 by
 * default) and "drav", "zorq" and "grpc" (plain HTTP/2, port 41337 by default); the
 * DRAV_GRPC_PORT environment variable replaces the port. A text without "://" is read as
 * "dravs://" followed by the text. With the globals' `offline` or `local` flag set, repository
 * create also takes a bare name without "/" (for example "project") and makes the repository
 * on disk alone; without either flag such a text fails with "parsing repository URL: Invalid
 * URL".
 *
 * Folders and staging. `drav_file_stage` of a folder that the staged state already holds (the
 * working tree's root too) with `scan` = 0 stages only what is marked dirty under it (by
 * `drav_file_dirty`): files changed or added on disk are not picked up, and the call still
 * succeeds. With `scan` = 1 the folder is walked on disk and everything in it is staged. A file,
 * and a folder the state does not hold yet, are looked at on disk either way.
 *
 * Revision metadata. Commit writes "branch" (the branch id, 16 bytes), "timestamp"
 * (milliseconds since the Unix epoch), "message" (text), "created-by" and "committed-by" (the
 * identity, when there is one) and "p4-changelist" (the DRAV_P4_CHANGELIST environment
 * variable, when set and not empty), then the caller's own keys. A cherry pick adds
 * "cherry-picked-from", a revert "reverted-from" and a restore "restored-from" (32-byte
 * revision hashes). `drav_revision_commit` and `drav_revision_amend` (after kind 159),
 * `drav_revision_info` and `drav_revision_history` send every entry of a revision's metadata as
 * kind 3 events (entries of binary type, and text that is not UTF-8, are left out);
 * `drav_revision_info` with `metadata` = 1 also sends each changed file's metadata after that
 * file's delta event.
 *
 * Error codes. An error event (kind 1) carries a code for the kinds of failure a caller can
 * tell apart: 1 invalid arguments or invalid path, 2 address not found, 3 file not found, 4
 * payload not found, 5 slow down, 26 oversized, 101 not found (a revision, branch, layer,
 * repository, node, link, or for the file and revision metadata calls a file), 102 already
 * exists (a branch or repository), 103 disconnected; -1 for every other failure. Which of these
 * kinds carry their code is each call's own choice: a kind a call does not single out is
 * reported as -1. The message text is always given. A revision or branch that is not found:
 *   - code 101 from the branch calls (a branch; for `drav_branch_reset` a revision too, and
 *     `drav_branch_info`'s text is "Not found"), `drav_revision_revert`, the file calls that
 *     take a revision (`drav_file_diff`, `_history`, `_info`, `_reset`, `_reset_to_last_merged`,
 *     `_write`) and `drav_repository_dump`;
 *   - code -1 from `drav_revision_history`, `drav_revision_info`, `drav_revision_diff`,
 *     `drav_revision_find`, `drav_revision_sync`, the revision and file metadata get and list
 *     calls, the branch metadata calls ("branch 'NAME' not found"), the lock calls, and
 *     `drav_branch_switch` given a `revision` it does not find ("Invalid revision: no revision
 *     found").
 *
 * Error details. Where an error's text, which callers may match and which therefore stays as
 * it is, cannot say what it is about (which path, which field of the record to set, which rule
 * a value broke), the call sends one log event (kind 4) just before the error event: level 5
 * (DRAV_LOG_LEVEL_ERROR), target "drav::detail", and a message that names it. It is delivered
 * whether or not `drav_log_configure` was called, and written to the log files when they are
 * on. The calls that send one: `drav_file_stage` for a name that differs only in letter case
 * from the staged one (the path, the name on disk and the `case_change` values that settle it)
 * and for two names on disk that differ only in case (both paths); `drav_branch_create` for a
 * name it refuses (the rule the name broke); `drav_branch_merge_start`,
 * `drav_branch_merge_into` and `drav_branch_switch` for an empty `branch` (that no branch was
 * named); `drav_file_reset` for a path whose change is staged (the path, and that unstaging it
 * lets the reset through); `drav_branch_merge_start`, `drav_branch_switch`,
 * `drav_branch_merge_abort` and the other calls that write the working tree, when the user's work
 * refuses them with "Local modifications prevent synchronization" (the paths that hold it, 20 at
 * most by name: "Local modifications at <path>" or "Local modifications at <n> paths: <path>,
 * ...").
 *
 * Environment variables. The library reads DRAV_USE_SERVICE (set and not empty: calls are
 * meant for a service process, which this platform does not offer: every call then fails with
 * "OS doesn't support IPC"); DRAV_WORKER_THREADS, DRAV_BLOCKING_THREADS,
 * DRAV_COMPUTE_THREADS (the sizes of the runtime's pools) and DRAV_MAX_THREADS (the total, over
 * `drav_set_thread_limit`); DRAV_ALLOCATOR ("system": the platform's allocator); DRAV_GLOBAL_PATH
 * (the folder of the global configuration and data, instead of the per-user folders);
 * DRAV_COMPRESSION_LEVEL (zstd level, 6 by default); DRAV_IMMUTABLE_STORE_VERIFY_WRITE ("1" or
 * "true": stored objects are read back and checked); DRAV_P4_CHANGELIST (see Revision
 * metadata); DRAV_GRPC_PORT (see Repository URLs); DRAV_HTTP2_KEEP_ALIVE_INTERVAL and
 * DRAV_HTTP2_KEEP_ALIVE_TIMEOUT (seconds, 30 and 20 by default; 0 turns the pings off);
 * DRAV_USER_AGENT (the user agent sent to remotes); DRAV_AUTH_PATH (the folder of the token
 * store); DRAV_AUTH_STORE ("fallback": the token key is kept in a file, not the system's
 * secret store).
 */

/*
 * Branches and revisions.
 *
 * A new repository has one branch, `main`, and its working copy stands on it. A working copy
 * stands on one branch at a time, its current branch, which `drav_branch_switch` changes.
 *
 * Branch names. A branch's name is 1 to 1,000 bytes of UTF-8 text, other than the text of a
 * branch id (32 hexadecimal digits that are not all zero). Names ignore letter case: "Topic"
 * and "topic" name one branch, which keeps the name it was created with; a branch specifier
 * finds it in either case, and creating "topic" beside "Topic" fails as a branch that already
 * exists (code 102).
 *
 * Branch specifiers. A branch specifier (the fields whose comment says so) names a branch: 32
 * hexadecimal digits, in either case, are the branch's id; any other text is its name. With
 * the globals' `remote` flag only the server is asked, with `local` only the working copy's own
 * records; otherwise the working copy's records first, then the server.
 *
 * Revision specifiers. A revision specifier (the fields whose comment says so) names a revision
 * in one of these forms:
 *   - 64 hexadecimal digits: the revision's hash;
 *   - `BRANCH@N`: the revision numbered N (see below) in the history of BRANCH, a branch
 *     specifier; `@N` alone is on the current branch;
 *   - `BRANCH@latest` or `BRANCH@head`, in any letter case: the branch's latest revision
 *     (`@latest`: the current branch's); where the working copy and the server differ, the
 *     server's is taken only when it is ahead of the working copy's;
 *   - fewer than 64 hexadecimal digits: the first revision whose hash starts with them, looked
 *     for along the current branch's history, then along each other branch's in the working
 *     copy's records, then along the server's branches (the globals' `search_limit` bounds how
 *     far back each branch's walk looks); a revision no branch's history holds is named by its
 *     full hash only;
 *   - any of these followed by `~N`, or `~` for `~1`: the revision N steps back along the first
 *     parents.
 *
 * A text of no such form, and a form that finds no revision, fails as not found (code 101
 * where the call tells that kind apart, see Error codes).
 *
 * Revision numbers. The `revision_number` of a revision counts its place in its history, not
 * the repository's revisions: the first revision is 1, and every other one is one more than
 * the higher of its parents' numbers (a merge revision too). Branches that part at one revision
 * number their next revisions alike (the first commit on each of two branches made after
 * revision 1 is 2 on both), so a number names a revision only together with its branch, as in
 * `BRANCH@N`.
 *
 * History. Every revision but the first has a first parent, `parent_self` in the events: the
 * revision it was made on, on its own branch. A merge revision also has a second parent,
 * `parent_other`: the revision of the other branch that was merged in; every other revision has
 * an all-zero `parent_other`. `drav_revision_history` and the `~N` of a revision specifier
 * follow first parents only: a branch's history lists its merge revisions but not the revisions
 * of the branches merged in (a history started at a merge's `parent_other` lists those).
 * `drav_file_history` follows the file's own chain of changes instead.
 *
 * Anchors. A working copy keeps, in its `.drav` folder, a few records that say where it stands,
 * its anchors: the current anchor (the revision the working tree was last brought to, and its
 * branch), the staged anchor (the staged state: what the next commit takes, also a merge or a
 * revert in progress) and the current branch. The anchored states are the revision states those
 * anchors name: `drav_repository_verify_state` checks them and the local store, and the globals'
 * `realize_flag` (a dry run) keeps a call from recording any anchor.
 *
 * Merge conflicts. `drav_branch_merge_start` that leaves paths in conflict still succeeds: it
 * returns 0 and its completion carries status 0. Its events tell it: kind 45 with `conflict` 1,
 * then one kind 29 for each path left in conflict. Nothing is committed then, whatever
 * `no_commit` holds; the merge stays staged, and each conflicted file holds the text merge with
 * its conflict blocks ("<<<<<<< ours", "||||||| original", "=======", ">>>>>>> theirs") and has
 * its sides beside it: "PATH~theirs", and for text also "PATH~base" and "PATH~mine". To finish,
 * settle each file (edit it, or take one side with `drav_branch_merge_resolve_mine` or
 * `drav_branch_merge_resolve_theirs`), mark it resolved with `drav_branch_merge_resolve`, and
 * commit with `drav_revision_commit`. No stage call is needed in between: the commit takes each
 * resolved file as the working tree holds it when the commit runs, and removes the side files; a
 * file still in conflict makes it fail ("Unable to commit when PATH is still in conflict").
 * Edits to other files are staged as usual. `drav_branch_merge_abort` gives the merge up instead.
 *
 * Creating a repository. `drav_repository_create` makes the repository path's folder, and the
 * missing folders above it. It does not refuse a path inside another repository's working tree:
 * the outer working copy then leaves out only the inner one's `.drav` folder, and stages and
 * commits the inner working files as its own.
 *
 * Threads and processes. Any call may be made from any thread (blocking forms not from a
 * library thread, see above), and calls may run at the same time. Within one process, a call
 * that writes a repository "takes the write token" first: there is one token for each
 * repository path, so the writing calls of one repository run one after the other in the
 * order they arrived, while calls that only read take no token and run beside them (record
 * comments say which reading calls, or which of their settings, write and take it). Across
 * processes, a call that opens a repository's stores takes an exclusive lock on the file
 * `.drav/lock` and waits while another process holds it, which it does while it has the
 * repository open: during its calls and, with `keep_alive`, for that many seconds after. Neither
 * keeps apart the work of several callers on one working copy: a working copy has one staged
 * state, and a commit takes whatever is staged at that moment, staged by any thread. Two
 * threads that each stage files and then commit on one working copy commit each other's files,
 * and then one finds "Nothing staged for commit". Give each writer its own working copy, or
 * make each stage-and-commit one step under a lock of the caller's own.
 */

/* ---------------------------------------------------------------------------------------- */
/* The globals record: the first argument of every call (120 bytes)                         */
/* ---------------------------------------------------------------------------------------- */

typedef struct drav_globals_t {
  /* The working tree of the repository the call works on. Cleaned and, when relative, made
   * absolute against the process's current directory. Empty: the current directory. */
  DravString repository_path;
  /* The calling client's identifier. Empty: a fresh random identifier (a version-4 UUID) for
   * this call only; a call that connected releases its session on the remote under it. */
  DravString client_id;
  /* The user identity to act as towards a remote. Empty: the repository's configured
   * identity, else the cached sign-in identity. */
  DravString identity;
  /* Nonzero: the ignore and view filters are not applied to the call's paths (the library's
   * own folder stays excluded); a sync is not stopped by a staged state and writes its target
   * again; repository and shared-store create replace an existing one instead of failing. */
  uint8_t force;
  /* Nonzero: the call stays off the remote: it does not connect, revision lookups search local
   * data only and storage-handle uploads are refused; what it needs from the remote and the
   * working copy does not hold fails ("Address not found: ..."). A commit keeps its content in
   * the local stores, and the next push uploads it. Creating a repository without a server
   * (a bare name as `repository_url`) needs this flag or `local`.
   *
   * A working copy that goes on while its remote is away: stage and commit with `offline` set,
   * and set `content_cache` on every call so that what the copy fetches stays with it. A
   * commit keeps in the local stores what the next commit and the history read (the state,
   * its delta block and its metadata), also after uploading them; file content uploaded by a
   * commit is not kept (the working tree holds it), and content fetched without
   * `content_cache` is fetched again when next needed. A remote lost in the middle of a call
   * ends the call with an error event and status 1 (code 103, "Disconnected from server",
   * where the call's error set gives one), except a commit, which keeps what it could not
   * upload locally and succeeds. A transfer of content (an upload or a fetch of file content)
   * fails at once; a request to the remote's services first reconnects: the branch and
   * repository records of push, sync and clone, the lock calls, the branch, repository and
   * metadata calls that reach the server, and revision lookups that ask it. Such a call tries
   * again after waits of 1, 2, 4, 8 and 16 s and then five of 30 s (about three minutes in
   * all), logs each attempt at Info ("Reconnecting to https://host:port attempt 2 / 10") and
   * "Reconnected to ..." when it gets through; drav_shutdown ends the wait at once. A remote
   * that stops answering without closing its connections (a hung server) is found out by the
   * HTTP/2 keep-alive after 50 s, and each attempt against one that still accepts connections
   * lasts up to 20 s: such a call ends after about seven and a half minutes. */
  uint8_t offline;
  /* Nonzero: local-only behaviour; revision lookups search local data only, and a commit
   * uploads nothing (its content waits in the local stores for the next push). As `offline`
   * for repository create. */
  uint8_t local;
  /* Nonzero: remote-only behaviour; revision lookups search the remote only (when neither
   * `offline` nor `local` is set). Refused with `local` by the storage-handle calls. */
  uint8_t remote;
  /* Nonzero: a dry run, whatever the name says: the call computes and reports as usual and
   * leaves nothing behind (no file written into the working tree, no staged state, head,
   * anchor or commit recorded). Zero: the call does its work. */
  uint8_t realize_flag;
  uint8_t reserved_53; /* copied, never read */
  /* Handed unchanged to the connection layer each time the call connects to a remote. */
  uint32_t connect_setting;
  /* How far back revision lookups search the history. 0: no limit given (finding a layer
   * revision by metadata then searches 1000 revisions). */
  uint32_t search_limit;
  /* Nonzero: finding a revision with matching metadata (layers, sync) takes the nearest
   * match, loading the history in batches. */
  uint8_t search_nearest;
  /* Nonzero: storage open makes the handle's local stores an evicting cache sized from the
   * open record, and a call that writes to a working copy applies the store limits of its
   * `config.toml` (`store` section: `max_capacity`, `max_size` and their delays), evicting
   * and compacting its local stores. Zero: no store limit applies. */
  uint8_t storage_cache;
  /* Nonzero: repository create keeps the new repository's stores in memory, not on disk. */
  uint8_t in_memory;
  /* Files the storage layer handles at once; taken process-wide from the first call that needs
   * it. 0: 10000. */
  uint64_t file_parallel_limit;
  uint64_t reserved_80; /* copied, never read */
  /* Compression tasks run at once; taken process-wide from the first call that compresses.
   * 0: no limit. */
  uint64_t compress_task_limit;
  /* Nonzero: after the call the repository's stores stay open in the background, so that the
   * next call on the repository finds them ready. */
  uint8_t keep_alive;
  /* How long `keep_alive` keeps the stores, in seconds. 0: 10. */
  uint64_t keep_alive_seconds;
  /* Handed to each store flush of the background flush that follows the call. */
  uint8_t post_command_flush;
  /* The content cache switch. Nonzero: content a call fetches from the remote is kept in the
   * working copy's local stores, and later calls read it there. Zero (a zero-filled record):
   * reads bypass the local cache, so content that is only on the remote is fetched again by
   * every call that needs it. Earlier headers named this byte `reserved_113`, a name that
   * still compiles. */
  uint8_t content_cache;
} drav_globals_t;
/* The earlier name of `content_cache`, kept so that programs written with it still build. */
#define reserved_113 content_cache

/* ---------------------------------------------------------------------------------------- */
/* Events                                                                                   */
/* ---------------------------------------------------------------------------------------- */

#define DRAV_EVENT_ERROR 1u
#define DRAV_EVENT_COMPLETION 2u
#define DRAV_EVENT_METADATA 3u
#define DRAV_EVENT_LOG 4u
#define DRAV_EVENT_END 5u
#define DRAV_EVENT_BRANCH_MULTIPLE_INSTANCE 12u
#define DRAV_EVENT_REPOSITORY_CREATED 131u
#define DRAV_EVENT_REPOSITORY_DATA 138u
#define DRAV_EVENT_REPOSITORY_DUMP_STATE 140u
#define DRAV_EVENT_REPOSITORY_DUMP_END 141u
#define DRAV_EVENT_REPOSITORY_LISTED 142u
#define DRAV_EVENT_REPOSITORY_INSTANCE 143u
#define DRAV_EVENT_REPOSITORY_DUMP_HEADER 149u
#define DRAV_EVENT_NODE_DUMP 150u
#define DRAV_EVENT_IMMUTABLE_QUERY 155u
#define DRAV_EVENT_PROGRESS 178u
#define DRAV_EVENT_SYNC_FILE 177u

/* Kind 1, in `data.error`: a failure. `code` as listed under "Error codes" above; -1 when the
 * error's kind has no code of its own. */
typedef struct DravErrorEventData {
  int32_t code;
  DravString message;
} DravErrorEventData;

/* Kind 2, in `data.completion`: the call's status word, the value the blocking form returns. */
typedef struct DravCompletionEventData {
  uint32_t status;
} DravCompletionEventData;

/* Value types of kind 3. */
#define DRAV_METADATA_VALUE_ADDRESS 0u /* 48 bytes: hash, then context */
#define DRAV_METADATA_VALUE_BOOL 1u    /* one byte, 0 or 1 */
#define DRAV_METADATA_VALUE_CONTEXT 3u /* 16 bytes */
#define DRAV_METADATA_VALUE_HASH 4u    /* 32 bytes */
#define DRAV_METADATA_VALUE_U64 5u
#define DRAV_METADATA_VALUE_STRING 6u

/* Kind 3, in `data.metadata`: one metadata entry. */
typedef struct DravMetadataEventData {
  DravString key;
  uint32_t value_type;
  union {
    uint8_t bytes[48];
    uint8_t boolean;
    uint64_t u64;
    DravString string;
  } value;
} DravMetadataEventData;

/* Kind 4, in `data.log`: one log line of the call. */
typedef struct DravLogEventData {
  uint32_t level;
  uint64_t time_ms; /* milliseconds since the Unix epoch, UTC */
  DravString target;
  DravString message;
} DravLogEventData;

/* Kind 178, in `data.progress`: the progress of a long operation (sync, realising a state,
 * staging, merging), sent periodically while it runs. The same record is embedded in some
 * operations' events. */
typedef struct DravRevisionSyncProgressEventData {
  uint64_t files_written;
  uint64_t files_total;
  uint64_t deleted;
  uint64_t deletes_total;
  uint64_t files_merged;
  uint64_t files_conflicted;
  uint64_t bytes_written;
  uint64_t bytes_total;
  uint8_t discovery_complete; /* 0 or 1 */
} DravRevisionSyncProgressEventData;

/* Kind 177, in `data.sync_file`: one path written, moved or removed while a state is realized in
 * the working directory, sent as the work on the path starts: a file's bytes may not be on disk
 * yet when the event arrives, and they are once the call has returned. `path` is NUL-terminated (the NUL not counted in `len`); `size` is the
 * target size of a written file, 0 for a removal; `action` as in kind 152; `is_file` 0 or 1. */
typedef struct DravRevisionSyncFileEventData {
  DravString path;
  uint64_t size;
  uint16_t action;
  uint16_t reserved_26;
  uint8_t is_file;
} DravRevisionSyncFileEventData;

/* File reset events (drav_file_reset, drav_file_reset_to_last_merged). */
#define DRAV_EVENT_FILE_RESET_START 98u
#define DRAV_EVENT_FILE_RESET_PROGRESS 99u
#define DRAV_EVENT_FILE_RESET_COMPLETE 100u
#define DRAV_EVENT_FILE_RESET 101u

/* Kind 98, in `data.file_reset_start`: the reset starts for `paths` paths (invalid ones
 * included). */
typedef struct DravFileResetStartEventData {
  uint64_t paths;
} DravFileResetStartEventData;

/* Kinds 99 (each second while the reset runs) and 100 (at its end), in `data.file_reset_count`:
 * what the reset did. */
typedef struct DravFileResetCountData {
  uint64_t directories_reset;
  uint64_t directories_deleted;
  uint64_t files_reset;
  uint64_t files_deleted;
} DravFileResetCountData;
typedef DravFileResetCountData DravFileResetProgressEventData;
typedef DravFileResetCountData DravFileResetCompleteEventData;

/* Kind 101, in `data.file_reset`: one path the reset acted on. `action`: 0 content restored, 2
 * removed, 3 renamed (`path` is then the new name and `previous_path` the old one; otherwise it
 * is empty). */
typedef struct DravFileResetEventData {
  DravString path;
  uint32_t action;
  DravString previous_path;
} DravFileResetEventData;

/* File inspection events (drav_file_info, _diff, _hash, _history, _write, _obliterate,
 * _dump). Addresses are 48 bytes: the 32-byte hash, then the 16-byte context. */
#define DRAV_EVENT_FILE_INFO 80u
#define DRAV_EVENT_FILE_DIFF 81u
#define DRAV_EVENT_FILE_HASH 82u
#define DRAV_EVENT_FILE_HISTORY 83u
#define DRAV_EVENT_FILE_WRITE 84u
#define DRAV_EVENT_FILE_OBLITERATE 85u
#define DRAV_EVENT_FILE_DUMP 86u

/* Kind 80, in `data.file_info`: what a revision holds at one path and how the working tree
 * compares. An entry found only on disk has `untracked` 1 and zero content fields. The root's
 * `size` is the revision tree's total. */
typedef struct DravFileInfoEventData {
  DravString path;
  uint8_t context[16];
  uint8_t hash[32];
  uint8_t is_file;
  uint8_t is_directory; /* a link counts as a directory */
  uint8_t modified;
  uint8_t missing;
  uint8_t untracked;
  uint8_t reserved_69;
  uint16_t mode;
  uint64_t size;
  uint64_t local_size;
  uint8_t local_hash[32]; /* all zero when the working file was not hashed */
  uint64_t filtered_size;
} DravFileInfoEventData;

/* Kind 81, in `data.file_diff`: one changed file. `diff` is a unified diff, "Binary files
 * differ\n", or, in three-way mode, merge text with conflict markers. `change`: 0 modified, 1
 * added, 2 deleted. */
typedef struct DravFileDiffEventData {
  DravString path;
  DravString diff;
  int32_t change;
} DravFileDiffEventData;

/* Kind 82, in `data.file_hash`: one hashed file; `path` as the caller gave it; `hash` as the
 * store addresses it. */
typedef struct DravFileHashEventData {
  DravString path;
  uint64_t size;
  uint8_t hash[32];
} DravFileHashEventData;

/* Kind 83, in `data.file_history`: one revision in which a file changed, newest first. `path` is
 * empty and `address` and `size` zero when the revision holds no node for the file. `action`: 1
 * added, 2 deleted, 3 moved, 4 copied, 0 otherwise. */
typedef struct DravFileHistoryEventData {
  DravString path;
  uint8_t repository[16];
  uint8_t revision[32];
  uint64_t revision_number;
  uint8_t parent_self[32];  /* the first parent: the revision this one was made on */
  uint8_t parent_other[32]; /* the second parent, merged in; all zero without one */
  uint8_t address[48];
  uint64_t size;
  uint32_t action;
} DravFileHistoryEventData;

/* Kind 84, in `data.file_write`: the absolute destination a file was written to. */
typedef struct DravFileWriteEventData {
  DravString path;
} DravFileWriteEventData;

/* Kind 85, in `data.file_obliterate`: one obliterated address: `obliterated` stored entries
 * marked (the address and its fragments), `purged` payloads removed from the pack store. */
typedef struct DravFileObliterateEventData {
  uint8_t address[48];
  uint64_t obliterated;
  uint64_t purged;
} DravFileObliterateEventData;

/* Kind 86, in `data.file_dump`: what the local store holds for an address. `match`: 0 nothing
 * with this hash, 1 the hash in another partition, 2 the hash in this repository under another
 * context, 3 the exact address; flags and sizes are 0 when nothing matched. */
typedef struct DravFileDumpEventData {
  uint8_t address[48];
  uint32_t flags;
  uint32_t size_payload;
  uint64_t size_content;
  uint8_t match;
} DravFileDumpEventData;

/* Kind 150, in `data.node_dump`: one node of a revision state's dump, in pre-order. `path` is the
 * node's repository-relative path (a directory's ends in "/"); `info` says what the node points
 * at: "child <index>" for a directory, "link <repository> rev <revision> node <index>" for a
 * link, "addr <address>" for a file. */
typedef struct DravNodeDumpEventData {
  DravString path;
  uint32_t node;
  uint32_t parent;
  uint32_t sibling;
  uint16_t mode;
  uint64_t size;
  uint16_t flags;
  DravString info;
} DravNodeDumpEventData;

/* An instance id or repository id as 16 raw bytes. */
typedef struct DravId16 {
  uint8_t bytes[16];
} DravId16;

typedef struct DravId16Array {
  const DravId16 *ptr;
  uint64_t len;
} DravId16Array;

/* Kind 12, in `data.branch_multiple_instance`: other working copies of the repository stand on
 * this branch. `ids` and `paths` hold one element per working copy, in the same order. */
typedef struct DravBranchMultipleInstanceEventData {
  uint8_t branch[16];
  DravId16Array ids;
  DravStringArray paths;
} DravBranchMultipleInstanceEventData;

/* Branch switch events (drav_branch_switch). */
#define DRAV_EVENT_BRANCH_SWITCH_DECIDED 77u
#define DRAV_EVENT_BRANCH_SWITCHED 78u

/* Kinds 77 (as soon as the switch has chosen its revisions) and 78 (once the switch is done),
 * with the same values. `latest` is the head the switch follows, `remote_latest` the server's
 * head (all zero when it was not loaded), `target` the revision the working copy is brought to;
 * `remote_sync` is 1 when `latest` is the server's head, else 0. `branch_name` is NUL-terminated
 * (the NUL not counted in `len`), in `data.branch_switch`. */
typedef struct DravBranchSwitchData {
  uint8_t branch[16];
  DravString branch_name;
  uint8_t latest[32];
  uint8_t remote_latest[32];
  uint8_t target[32];
  int32_t remote_sync;
} DravBranchSwitchData;

/* Kind 131, in `data.repository_created`: a repository was created. */
typedef struct DravRepositoryCreateEventData {
  uint8_t repository_id[16];
  DravString name;
  DravString path; /* the absolute working-tree path */
} DravRepositoryCreateEventData;

/* Kind 138, in `data.repository_data`: a repository and its metadata as its server knows it. */
typedef struct DravRepositoryDataEventData {
  DravString url; /* the server it was found on */
  uint8_t repository_id[16];
  DravString name;
  DravString description;
  uint8_t default_branch[16];
  DravString default_branch_name;
  DravString creator;
  uint64_t created; /* milliseconds since the Unix epoch */
} DravRepositoryDataEventData;

/* Kind 140, in `data.dump_state`: the state a dump reports. */
typedef struct DravRepositoryDumpStateEventData {
  uint8_t repository_id[16];
  uint8_t revision[32];
} DravRepositoryDumpStateEventData;

/* Kind 149, in `data.dump_header`: the dumped state's header figures. */
typedef struct DravRepositoryDumpHeaderEventData {
  uint64_t revision_number;
  uint8_t revision[32];
  uint8_t tree[32];
  uint64_t count;
} DravRepositoryDumpHeaderEventData;

/* Kind 142, in `data.repository_listed`: one repository of a server. */
typedef struct DravRepositoryListEventData {
  uint8_t repository_id[16];
  DravString name;
} DravRepositoryListEventData;

/* Kind 143, in `data.repository_instance`: one working copy registered with the repository. */
typedef struct DravRepositoryInstanceEventData {
  uint8_t instance_id[16];
  DravString path;
  DravString branch_name; /* empty when it cannot be read */
  uint8_t branch_id[16];  /* all zero when none is recorded */
  uint8_t revision[32];   /* the current state; all zero when none */
  uint8_t stale;          /* 1: its working copy is gone */
} DravRepositoryInstanceEventData;

/* Kind 155, in `data.immutable_query`: where one stored object lives. */
typedef struct DravImmutableQueryEventData {
  uint8_t address[48];
  uint8_t source;     /* 0 the local store, 1 the remote storage */
  uint32_t match;     /* 0 full match, 1 hash and partition, 2 hash only, 3 not present */
  uint8_t has_payload;
  uint8_t is_subfragment;
  uint32_t flags;     /* bit 0: a fragment list */
  uint32_t size_payload;
  uint64_t size_content;
} DravImmutableQueryEventData;

/* Kind 5, in `data.end`: end of events; `zero` is always 0. */
typedef struct DravEndEventData {
  uint32_t zero;
} DravEndEventData;

/* Kind 102: a path a walk left out because the ignore part (`part` 0) or the view part
 * (`part` 1) of the repository's filter excludes it; `path` as the caller wrote it. */
#define DRAV_EVENT_PATH_EXCLUDED 102u
typedef struct DravPathExcludedEventData {
  uint8_t part;
  DravString path;
} DravPathExcludedEventData;

/* Kind 130: a path the caller named that the operation skipped (it names nothing it could
 * act on). */
#define DRAV_EVENT_PATH_IGNORED 130u
typedef struct DravPathIgnoredEventData {
  DravString path;
} DravPathIgnoredEventData;

/* File lock events (the lock calls). `path` is a repository-relative path as the lock service
 * holds it; `owner` is the holder's user id as the service gives it; `timestamp_ms` is the
 * time the lock was taken, in milliseconds since the Unix epoch (0 when the service gave none). */
#define DRAV_EVENT_LOCK_ACQUIRED 120u
#define DRAV_EVENT_LOCK_NOT_ACQUIRED 121u
#define DRAV_EVENT_LOCK_STATUS_COUNT 122u
#define DRAV_EVENT_LOCK_STATUS 123u
#define DRAV_EVENT_LOCK_QUERY_COUNT 124u
#define DRAV_EVENT_LOCK_QUERY 125u
#define DRAV_EVENT_LOCK_RELEASED 126u
#define DRAV_EVENT_LOCK_RELEASED_NONE 127u

/* Kind 120, in `data.lock_acquired`: a lock the service granted.
 *
 * What a drav_lock_file_acquire ends with:
 * - status 0 with one kind 120 per path: every lock was granted;
 * - status 0 with kind 121 for some paths: the service answered without granting those
 *   paths, as it may for a lock the caller holds already; nothing was refused;
 * - status 1, error "Failed to acquire the lock: a.txt is held by u-bob" (the holder's user
 *   id as the service's lock status gives it, for each path not granted that someone else
 *   holds): the service refused; nothing is held for this call (locks granted to other
 *   batches of the call were released again, with their kind 126 events);
 * - status 1, error "Failed to acquire the lock" alone: the service refused for another
 *   reason;
 * - status 1, error "Failed to acquire the lock: the server at grpcs://host:port cannot be
 *   reached (Disconnected from server)": the connection was lost and reconnecting (waits of
 *   1 s doubling to 30 s, ten at most) did not get it back; the holders are not asked for.
 *   The service may have granted a lock whose answer was lost: drav_lock_file_status tells.
 *   Release and status say the same after their own "Failed to release the lock" and
 *   "Failed to fetch lock status". */
typedef struct DravLockFileAcquireEventData {
  DravString path;
} DravLockFileAcquireEventData;

/* Kind 121, in `data.lock_not_acquired`: a requested path the service granted no lock on. */
typedef struct DravLockFileNotAcquiredEventData {
  DravString path;
} DravLockFileNotAcquiredEventData;

/* Kind 122 (status) and 124 (query), in `data.lock_count`: how many lock events follow. */
typedef struct DravLockFileCountData {
  uint64_t count;
} DravLockFileCountData;

/* Kind 123, in `data.lock_status`: a lock held on a path the status call asked about. */
typedef struct DravLockFileStatusEventData {
  DravString path;
  DravString owner;
  uint64_t timestamp_ms;
} DravLockFileStatusEventData;

/* Kind 125, in `data.lock_query`: a lock the query found, with the id of its branch. */
typedef struct DravLockFileQueryEventData {
  uint8_t branch[16];
  DravString path;
  DravString owner;
  uint64_t timestamp_ms;
} DravLockFileQueryEventData;

/* Kind 126, in `data.lock_released`: a lock the service released.
 *
 * What a drav_lock_file_release ends with. The service decides which locks a caller may
 * release, and the call reports exactly what it answers:
 * - status 0 with one kind 126 per path: those locks are released;
 * - status 0 with one kind 127: the service released nothing. That is the answer for a path
 *   that nobody holds and for a lock held by someone else, which stays held by its holder
 *   (drav_lock_file_status names the holder); it is not an error;
 * - status 1 after kind 126 events: some requests failed; the locks reported are released,
 *   the others of the call are still held;
 * - status 1 alone: nothing was released (no remote, a path not in the working copy without
 *   `force`, or every request failed). */
typedef struct DravLockFileReleaseEventData {
  DravString path;
} DravLockFileReleaseEventData;

/* Kind 127, in `data.lock_released_none`: the release requests succeeded but the service released
 * nothing; `zero` is 0. */
typedef struct DravLockFileReleaseNoneEventData {
  uint32_t zero;
} DravLockFileReleaseNoneEventData;

/* File dependency events (drav_file_dependency_add, _list and _remove). Paths and tags of
 * kinds 88, 91, 94 and 96 are the caller's texts as given; kind 95's `path` is
 * repository-relative. */
#define DRAV_EVENT_DEPENDENCY_ADD_BEGIN 87u
#define DRAV_EVENT_DEPENDENCY_ADD_ITEM 88u
#define DRAV_EVENT_DEPENDENCY_ADD_END 89u
#define DRAV_EVENT_DEPENDENCY_REMOVE_BEGIN 90u
#define DRAV_EVENT_DEPENDENCY_REMOVE_ITEM 91u
#define DRAV_EVENT_DEPENDENCY_REMOVE_END 92u
#define DRAV_EVENT_DEPENDENCY_LIST_BEGIN 93u
#define DRAV_EVENT_DEPENDENCY_LIST_PATH 94u
#define DRAV_EVENT_DEPENDENCY_LIST_ENTRY 95u
#define DRAV_EVENT_DEPENDENCY_LIST_PATH_END 96u
#define DRAV_EVENT_DEPENDENCY_LIST_END 97u

/* Kind 87, in `data.dependency_add_begin`: an add starts; `dependency_count` counts (source,
 * dependency) pairs. */
typedef struct DravDependencyAddBeginEventData {
  uint64_t source_count;
  uint64_t dependency_count;
} DravDependencyAddBeginEventData;

/* Kinds 88 (add) and 91 (remove), in `data.dependency_item`: one (source, dependency) pair with
 * its tags. */
typedef struct DravDependencyResolveItemEventData {
  DravString source;
  DravString dependency;
  DravStringArray tags;
} DravDependencyResolveItemEventData;

/* Kind 89, in `data.dependency_add_end`: the pairs whose entry is new. */
typedef struct DravDependencyAddEndEventData {
  uint64_t added_count;
} DravDependencyAddEndEventData;

/* Kind 90, in `data.dependency_remove_begin`: a remove starts. */
typedef struct DravDependencyRemoveBeginEventData {
  uint64_t source_count;
  uint64_t dependency_count;
} DravDependencyRemoveBeginEventData;

/* Kind 92, in `data.dependency_remove_end`: the entries that went. */
typedef struct DravDependencyRemoveEndEventData {
  uint64_t removed_count;
} DravDependencyRemoveEndEventData;

/* Kind 93, in `data.dependency_list_begin`: a listing of `path_count` paths starts. */
typedef struct DravDependencyListBeginEventData {
  uint64_t path_count;
} DravDependencyListBeginEventData;

/* Kind 94, in `data.dependency_list_path`: the entries of one requested path follow. */
typedef struct DravDependencyListPathEventData {
  DravString path;
  uint64_t entry_count;
} DravDependencyListPathEventData;

/* Kind 95, in `data.dependency_list_entry`: one related file; `indirect` is 1 when it is reached
 * only through other files (its `tags` are then empty). */
typedef struct DravDependencyListEntryEventData {
  DravString path;
  DravStringArray tags;
  uint32_t indirect;
} DravDependencyListEntryEventData;

/* Kind 96, in `data.dependency_list_path_end`: the entries of one requested path ended. */
typedef struct DravDependencyListPathEndEventData {
  DravString path;
} DravDependencyListPathEndEventData;

/* Kind 97, in `data.dependency_list_end`: the listing ended; `entry_count` kind 95 events were
 * sent. */
typedef struct DravDependencyListEndEventData {
  uint64_t entry_count;
} DravDependencyListEndEventData;

/* Layer events (drav_layer_add, _list and _remove). */
#define DRAV_EVENT_LAYER_ADDED 114u
#define DRAV_EVENT_LAYER_LISTED 115u
#define DRAV_EVENT_LAYER_REMOVED 116u

/* Kinds 114 (add: `revision` the layer was made from) and 115 (list, one per layer: `revision`
 * is its current one), in `data.layer`. `metadata` is empty when the layer has none. */
typedef struct DravLayerAddEventData {
  DravString target_path;
  uint8_t repository[16];
  DravString source_path;
  DravString metadata;
  uint8_t revision[32];
} DravLayerAddEventData;

/* Kind 116, in `data.layer_removed`: a layer was removed. `discarded_modified` is 1 when locally
 * modified files were discarded (only with the globals' `force`); the counts are of what was
 * found under the target path. */
typedef struct DravLayerRemoveEventData {
  DravString target_path;
  uint8_t repository[16];
  DravString source_path;
  uint8_t revision[32];
  uint8_t discarded_modified;
  uint8_t purged;
  uint64_t file_count;
  uint64_t directory_count;
  uint64_t modified_count;
} DravLayerRemoveEventData;

/* Link events (drav_link_add, _list, _remove and _update). */
#define DRAV_EVENT_LINK_CHANGED 118u
#define DRAV_EVENT_LINK_ENTRY 119u
#define DRAV_LINK_CHANGE_UPDATE 0u
#define DRAV_LINK_CHANGE_ADD 1u
#define DRAV_LINK_CHANGE_REMOVE 2u

/* Kind 118, in `data.link_change`: a link was added, re-pinned or removed. `path` is repository-
 * relative ("/" for the root). `repository` is the linked repository (for a removal: the last 16
 * bytes of the removed link node's record); `branch` and `revision` are all zero when not given. */
typedef struct DravLinkChangeEventData {
  DravString path;
  uint8_t repository[16];
  uint8_t branch[16];
  uint8_t revision[32];
  uint32_t change; /* DRAV_LINK_CHANGE_* */
} DravLinkChangeEventData;

/* Kind 119, in `data.link_entry`: one link of the staged state, in link-list order. `target_path`
 * is the linked directory's path in the linked repository ("/" for its root); `branch` is the
 * link's own branch, or the working copy's current branch when the link follows it; `branch_name`
 * is empty when that branch's metadata cannot be read; `entry_flags` bit 0: auto-follow
 * disabled. */
typedef struct DravLinkEntryEventData {
  uint8_t repository[16];
  uint32_t node;
  DravString path;
  uint32_t target_node;
  DravString target_path;
  uint8_t branch[16];
  DravString branch_name;
  uint8_t revision[32];
  uint32_t entry_flags;
} DravLinkEntryEventData;

/* Status events (drav_repository_status). */
#define DRAV_EVENT_STATUS_REVISION 151u
#define DRAV_EVENT_STATUS_FILE 152u
#define DRAV_EVENT_STATUS_COUNT 153u
#define DRAV_EVENT_STATUS_SUMMARY 154u
#define DRAV_EVENT_STATUS_SWITCH_INTERRUPTED 147u
#define DRAV_EVENT_STATUS_MERGE_INTERRUPTED 148u

/* Kind 151, in `data.status_revision`: where the working copy stands. Hashes are all zero when
 * there is none: no staged state, nothing merged, no remote branch record. The flags are 0 or 1. */
typedef struct DravRepositoryStatusRevisionEventData {
  uint8_t repository[16];
  uint8_t branch[16];
  DravString branch_name;
  uint8_t revision[32];
  uint64_t revision_number;
  uint8_t revision_staged[32];
  uint8_t revision_merged[32];
  uint8_t revision_merged_parent_branch[32];
  uint8_t revision_local[32];
  uint64_t revision_local_number;
  uint8_t revision_remote[32];
  uint64_t revision_remote_number;
  uint8_t is_local_ahead;
  uint8_t is_remote_ahead;
  uint8_t remote_available;
  uint8_t remote_authorized;
  uint8_t remote_branch_exist;
} DravRepositoryStatusRevisionEventData;

/* Kind 147, in `data.status_switch`: a branch switch of this working copy was stopped part way
 * (its process killed, or a write failed) and no switch has settled it since. The working tree
 * may hold files of both revisions: the kind 152 changes of a scan include the files the switch
 * had already written, which are no local edits. The warning log line that follows, and the
 * refusals below, say what the tree holds at the paths the switch moves: what it held before
 * (the switch stopped before its first write), the target's files (after its last), or both. Sent right after kind 151, once, and only while the
 * switch stays unfinished; the working copy still stands on the revision of kind 151. Switching
 * to `branch` again finishes it; switching back to the branch of kind 151 undoes it. Until then a
 * stage, a stage move and a commit fail with an error that says so. `branch` is the switch's
 * target branch and `target` the revision it was bringing the tree to; both are all zero and
 * `branch_name` empty when the record of the switch cannot be read. `branch_name` is NUL-
 * terminated (the NUL not counted in `len`). A bare switch writes no file: after one stopped
 * part way the tree holds what it held before, and a bare switch to either branch settles it.
 * A sync (drav_revision_sync) or a branch reset (drav_branch_reset) stopped while it wrote the
 * tree is reported the same way, its warning and refusals beginning "A sync of branch" or "A
 * reset of branch" and naming `target`: `branch` is the working copy's own branch, the same call
 * made again finishes it (a sync goes to `target` again), and switching to that branch settles
 * it too. */
typedef struct DravRepositoryStatusSwitchEventData {
  uint8_t branch[16];
  DravString branch_name;
  uint8_t target[32];
} DravRepositoryStatusSwitchEventData;

/* Kind 148, in `data.status_merge`: a merge (`kind` 1), cherry-pick (2) or revert (3) of this
 * working copy was stopped while it wrote the working tree (its process killed, the power cut, or a write failed). The
 * staged state of kind 151 names all of it; the working tree may hold only part of it (a stop
 * after its last write and before the record of it is cleared leaves all of it), so the kind
 * 152 changes of a scan are no local edits. An abort of it stopped while it wrote the tree is
 * reported the same way, the warning sent with it saying that it was the abort. Sent right after kind 151, once, while it stays
 * unfinished. Merging `branch` again finishes it (writing what the tree lacks, and committing
 * it as a merge start does); aborting it undoes it. Until then a stage, a stage move, a stage of
 * merge results and a commit fail with an error that says so. Files changed since the cut are
 * kept as the user has them by either way out, each named in a warning. `branch` is the branch
 * merged in (all zero for a revert, or when the record cannot be read); `branch_name` is
 * NUL-terminated (the NUL not counted in `len`); `staged` is the staged merge state. The same
 * kind tells of one stopped after it wrote the whole tree, before its own commit: the warning
 * sent with it says so, the tree holds all of it, a stage and a commit are not refused, and a
 * commit (or merging `branch` again) finishes it, with the merge's own version of each file it
 * wrote that was changed since (that file stays as the user has it, a local change). */
typedef struct DravRepositoryStatusMergeEventData {
  uint8_t branch[16];
  DravString branch_name;
  uint8_t staged[32];
  uint8_t kind;
} DravRepositoryStatusMergeEventData;

/* Kind 152, in `data.status_file`: one changed path. `action`: 0 kept (modified), 1 added, 2
 * deleted, 3 moved, 4 copied. `node_kind`: 0 directory, 1 file, 2 link. `from_path` is the
 * earlier path of a move or copy; a null pointer otherwise. */
typedef struct DravRepositoryStatusFileEventData {
  DravString path;
  uint64_t size;
  uint16_t action;
  uint32_t node_kind;
  uint8_t is_staged;
  uint8_t is_merge;
  uint8_t is_conflict;
  uint8_t is_conflict_unresolved;
  uint8_t is_conflict_automerged;
  uint8_t is_conflict_mine;
  uint8_t is_conflict_theirs;
  uint8_t is_dirty;
  DravString from_path;
} DravRepositoryStatusFileEventData;

/* Kind 153, in `data.status_count`: directories and files of the tree under the status paths. */
typedef struct DravRepositoryStatusCountEventData {
  uint64_t directories;
  uint64_t files;
} DravRepositoryStatusCountEventData;

/* Kind 154, in `data.status_summary`: the changes the status counted (working-tree changes and
 * dirty staged ones). */
typedef struct DravRepositoryStatusSummaryEventData {
  uint64_t added;
  uint64_t deleted;
  uint64_t modified;
  uint64_t moved;
  uint64_t copied;
} DravRepositoryStatusSummaryEventData;

/* Staging events (the file stage calls, and deletions staged by other operations). */
#define DRAV_EVENT_STAGE_START 103u
#define DRAV_EVENT_STAGE_PROGRESS 104u
#define DRAV_EVENT_STAGE_END 105u
#define DRAV_EVENT_STAGE_STATE 106u
#define DRAV_EVENT_STAGE_FILE 107u

/* Kind 103, in `data.stage_start`: staging starts for `paths` paths. */
typedef struct DravFileStageStartEventData {
  uint64_t paths;
} DravFileStageStartEventData;

/* Kinds 104 (progress) and 105 (final), in `data.stage_count`: what staging did so far; `total`
 * is the sum of the eight counters before it. */
typedef struct DravFileStageCountData {
  uint64_t directories_modified;
  uint64_t directories_added;
  uint64_t directories_deleted;
  uint64_t directories_moved;
  uint64_t files_modified;
  uint64_t files_added;
  uint64_t files_deleted;
  uint64_t files_moved;
  uint64_t total;
} DravFileStageCountData;

/* Kind 106, in `data.stage_state`: the staged state was stored. */
typedef struct DravFileStageStateEventData {
  uint8_t repository[16];
  uint8_t staged[32];
} DravFileStageStateEventData;

/* Kind 107, in `data.stage_file`: one file staged. `action` as in kind 152; `from_path` is the
 * earlier path of a staged move, a null pointer otherwise. */
typedef struct DravFileStageEventData {
  DravString from_path;
  DravString path;
  uint32_t action;
} DravFileStageEventData;

/* Unstaging events (drav_file_unstage). */
#define DRAV_EVENT_UNSTAGE_START 108u
#define DRAV_EVENT_UNSTAGE_PROGRESS 109u
#define DRAV_EVENT_UNSTAGE_END 110u
#define DRAV_EVENT_UNSTAGE_STATE 111u
#define DRAV_EVENT_UNSTAGE_NODE 112u

/* Kind 108, in `data.unstage_start`: unstaging starts for `paths` paths. */
typedef struct DravFileUnstageStartEventData {
  uint64_t paths;
} DravFileUnstageStartEventData;

/* Kinds 109 (progress, once a second) and 110 (final), in `data.unstage_count`: what unstaging
 * did so far. `reserved` is always 0; `total` is the sum of the four counters before it. */
typedef struct DravFileUnstageCountData {
  uint64_t directories;
  uint64_t reserved;
  uint64_t files;
  uint64_t links; /* links that were staged as additions and are gone from the staged state */
  uint64_t total;
} DravFileUnstageCountData;

/* Kind 111, in `data.unstage_state`: the reduced staged state was stored. */
typedef struct DravFileUnstageAnchorEventData {
  uint8_t repository[16];
  uint8_t staged[32];
} DravFileUnstageAnchorEventData;

/* Kind 112, in `data.unstage_node`: one node unstaged. `kind` 0: a file or link, back to its
 * dirty or clean marks; 2: a link staged as an addition, taken out of the staged state. */
typedef struct DravFileUnstagedNodeEventData {
  DravString path;
  uint32_t kind;
} DravFileUnstagedNodeEventData;

/* Commit events (drav_revision_commit). */
#define DRAV_EVENT_COMMIT_START 156u
#define DRAV_EVENT_COMMIT_PROGRESS 157u
#define DRAV_EVENT_COMMIT_COUNT 158u
#define DRAV_EVENT_COMMIT 159u

/* Kind 156, in `data.commit_start`: the commit starts writing files; `zero` is always 0. */
typedef struct DravRevisionCommitStartEventData {
  uint32_t zero;
} DravRevisionCommitStartEventData;

/* Kinds 157 (every 100 ms while files are written, and when the tree walk ends) and 158 (once,
 * after the deletions), in `data.commit_count`: what the commit did so far. */
typedef struct DravRevisionCommitCountData {
  uint64_t directories_finished;
  uint64_t directories_total;
  uint64_t files_finished;
  uint64_t files_total;
  uint64_t directories_removed;
  uint64_t files_changed;
  uint64_t files_removed;
  uint64_t bytes_written;
  uint64_t bytes_queued;
  uint8_t walk_finished; /* 0 or 1 */
} DravRevisionCommitCountData;

/* Kind 159, in `data.commit`: a revision was committed (also for each committed link and layer). */
typedef struct DravRevisionCommitEventData {
  uint8_t repository_id[16];
  uint8_t branch_id[16];
  uint8_t revision[32];
  uint64_t revision_number;
  uint8_t parent_self[32];  /* the first parent: the revision this one was made on */
  uint8_t parent_other[32]; /* the second parent, merged in; all zero without one */
} DravRevisionCommitEventData;

/* Metadata clear events (drav_file_metadata_clear, drav_revision_metadata_clear). */
#define DRAV_EVENT_FILE_METADATA_CLEAR 128u
#define DRAV_EVENT_REVISION_METADATA_CLEAR 129u

/* Kind 128, in `data.file_metadata_clear`: a file's metadata was cleared in the staged state;
 * `path` as the caller gave it. */
typedef struct DravFileMetadataClearEventData {
  DravString path;
} DravFileMetadataClearEventData;

/* Kind 129, in `data.revision_metadata_clear`: the revision metadata was cleared; `staged` is the
 * hash of the staged state stored. */
typedef struct DravRevisionMetadataClearEventData {
  uint8_t staged[32];
} DravRevisionMetadataClearEventData;

/* Revision inspection events (drav_revision_info, _find, _history, _diff). Hashes are 32 raw
 * bytes, ids 16; an all-zero hash means none. Paths are repository-relative and NUL-terminated
 * (the NUL not counted in `len`). */
#define DRAV_EVENT_REVISION_INFO 160u
#define DRAV_EVENT_REVISION_INFO_DELTA 161u
#define DRAV_EVENT_REVISION_DIFF_FILE 162u
#define DRAV_EVENT_REVISION_FIND 163u
#define DRAV_EVENT_REVISION_HISTORY_BRANCH 164u
#define DRAV_EVENT_REVISION_HISTORY_ENTRY 165u
#define DRAV_EVENT_REVISION_RESOLVE 175u

/* File actions of the revision events: what a change did to its path. */
#define DRAV_FILE_ACTION_KEEP 0u /* content or flags changed in place */
#define DRAV_FILE_ACTION_ADD 1u
#define DRAV_FILE_ACTION_DELETE 2u
#define DRAV_FILE_ACTION_MOVE 3u
#define DRAV_FILE_ACTION_COPY 4u

/* Kind 160, in `data.revision_info`: the revision drav_revision_info reports. */
typedef struct DravRevisionInfoEventData {
  uint8_t repository_id[16];
  uint8_t revision[32];
  uint64_t revision_number;
  uint8_t parent_self[32];  /* the first parent: the revision this one was made on */
  uint8_t parent_other[32]; /* the second parent, merged in; all zero without one */
} DravRevisionInfoEventData;

/* Kind 161, in `data.revision_info_delta`: one path the revision changed. `size` is 0 for a
 * deletion, whose `is_file` is the removed node's; `action` is a DRAV_FILE_ACTION (0 for a stored
 * value it does not know); `modified` and `merged` are 0 or 1. */
typedef struct DravRevisionInfoDeltaEventData {
  DravString path;
  uint64_t size;
  uint32_t action;
  uint8_t modified;
  uint8_t merged;
  uint8_t is_file;
} DravRevisionInfoDeltaEventData;

/* Kind 162, in `data.revision_diff_file`: one path that differs between two revisions, in byte
 * order of the paths. For a move `path` is where the node went. A side without a node has
 * `*_is_file` 0 and an all-zero address (hash, then context). */
typedef struct DravRevisionDiffFileEventData {
  DravString path;
  uint32_t action;
  uint8_t source_is_file;
  uint8_t target_is_file;
  uint8_t source_address[48];
  uint8_t target_address[48];
} DravRevisionDiffFileEventData;

/* Kind 163, in `data.revision_find`: the revision drav_revision_find found; all zero when it
 * found none. */
typedef struct DravRevisionFindEventData {
  uint8_t revision[32];
} DravRevisionFindEventData;

/* Kind 164, in `data.history_branch`: the branch whose history follows; sent once, before the
 * first entry. */
typedef struct DravRevisionHistoryBranchEventData {
  uint8_t repository_id[16];
  uint8_t branch_id[16];
} DravRevisionHistoryBranchEventData;

/* Kind 165, in `data.history_entry`: one revision of the history, newest first; its metadata
 * events follow it. */
typedef struct DravRevisionHistoryEntryEventData {
  uint8_t revision[32];
  uint64_t revision_number;
  uint8_t parent_self[32];  /* the first parent: the revision this one was made on */
  uint8_t parent_other[32]; /* the second parent, merged in; all zero without one */
} DravRevisionHistoryEntryEventData;

/* Kind 175, in `data.revision_resolve`: a revision text is being looked up by revision number
 * (`signature` empty, `branch_id` the branch searched) or by the start of its hash (`signature`
 * the hex text, `revision_number` 0, `branch_id` the current branch). The flags are 0 or 1. */
typedef struct DravRevisionResolveEventData {
  uint8_t repository_id[16];
  uint8_t branch_id[16];
  DravString signature;
  uint64_t revision_number;
  uint8_t remote_allowed;
  uint8_t local_allowed;
} DravRevisionResolveEventData;

/* Restore events (drav_revision_restore). */
#define DRAV_EVENT_RESTORE_CHANGES 166u      /* the change list is built */
#define DRAV_EVENT_RESTORE_FILE 167u         /* one change */
#define DRAV_EVENT_RESTORE_FILES_DONE 168u   /* every change was reported */
#define DRAV_EVENT_RESTORE_PUSH_START 169u   /* `count`: fragments to upload */
#define DRAV_EVENT_RESTORE_PUSH_PROGRESS 170u
#define DRAV_EVENT_RESTORE_PUSH_DONE 171u    /* `count`: fragments uploaded */
#define DRAV_EVENT_RESTORE 172u
#define DRAV_EVENT_RESTORE_STAGED 173u       /* the branch head was loaded for the new revision */
#define DRAV_EVENT_RESTORE_APPLIED 174u      /* the changes were applied to it */

/* Kinds 166, 168, 169, 171, 173 and 174, in `data.restore_count`: a count (changes, or fragments
 * for 169 and 171). */
typedef struct DravRevisionRestoreCountEventData {
  uint64_t count;
} DravRevisionRestoreCountEventData;

/* Kind 167, in `data.restore_file`: one change from the branch head to the restored revision. The
 * size and kind flags are the node's on the side the change brings in; for a deletion, the
 * removed node's. */
typedef struct DravRevisionRestoreFileEventData {
  DravString path;
  uint32_t action; /* a DRAV_FILE_ACTION */
  uint64_t size;
  uint8_t is_file;
  uint8_t is_directory;
  uint8_t is_link;
} DravRevisionRestoreFileEventData;

/* Kind 170, in `data.restore_push`: upload progress, once a second while the new revision's
 * content is uploaded. */
typedef struct DravRevisionRestorePushEventData {
  uint64_t uploaded;
  uint64_t reserved; /* always 0 */
} DravRevisionRestorePushEventData;

/* Kind 172, in `data.restore`: the new revision the restore made. */
typedef struct DravRevisionRestoreEventData {
  uint8_t revision[32];
  uint64_t revision_number;
} DravRevisionRestoreEventData;

/* Revert events (drav_revision_revert and the calls on a revert in progress). */
#define DRAV_EVENT_REVERT_START 55u
#define DRAV_EVENT_REVERT_APPLY 56u
#define DRAV_EVENT_REVERT_ABORT_START 57u
#define DRAV_EVENT_REVERT_ABORT 58u
#define DRAV_EVENT_REVERT_RESOLVE_FILE 59u
#define DRAV_EVENT_REVERT_RESOLVE 60u
#define DRAV_EVENT_REVERT_CONFLICT 61u
#define DRAV_EVENT_REVERT_UNRESOLVE_FILE 62u
#define DRAV_EVENT_REVERT_UNRESOLVE 63u

/* Kind 55, in `data.revert_start`: the revert of `revision` starts on the working copy's branch. */
typedef struct DravRevisionRevertStartEventData {
  uint8_t branch_id[16];
  uint8_t revision[32];
  uint64_t revision_number;
} DravRevisionRevertStartEventData;

/* Kind 56, in `data.revert`: the revert's changes were applied; `staged` is the staged state they
 * made and `conflict` 1 when paths are left in conflict (kind 61 follows for each). */
typedef struct DravRevisionRevertEventData {
  DravRevisionSyncProgressEventData progress;
  uint8_t staged[32];
  uint8_t conflict;
} DravRevisionRevertEventData;
typedef DravRevisionRevertEventData DravRevisionRevertApplyEventData;

/* Kind 57, in `data.revert_abort_start`: the revert in progress (`staged`) is abandoned for the
 * current revision. */
typedef struct DravRevisionRevertAbortStartEventData {
  uint8_t staged[32];
  uint8_t current[32];
} DravRevisionRevertAbortStartEventData;

/* Kind 58, in `data.revert_abort`: the abort is done; `zero` is always 0. */
typedef struct DravRevisionRevertAbortEventData {
  uint32_t zero;
} DravRevisionRevertAbortEventData;

/* Kinds 59 (a file marked resolved), 61 (a path left in conflict) and 62 (a path returned to
 * conflict), in `data.revert_path`: one repository-relative path. */
typedef struct DravRevisionRevertPathEventData {
  DravString path;
} DravRevisionRevertPathEventData;
typedef DravRevisionRevertPathEventData DravRevisionRevertResolveFileEventData;
typedef DravRevisionRevertPathEventData DravRevisionRevertConflictEventData;
typedef DravRevisionRevertPathEventData DravRevisionRevertUnresolveFileEventData;

/* Kinds 60 (resolve) and 63 (unresolve), in `data.revert_staged`: the staged state stored at the
 * end. */
typedef struct DravRevisionRevertStagedEventData {
  uint8_t repository_id[16];
  uint8_t staged[32];
} DravRevisionRevertStagedEventData;
typedef DravRevisionRevertStagedEventData DravRevisionRevertResolveEventData;
typedef DravRevisionRevertStagedEventData DravRevisionRevertUnresolveEventData;

/* Branch events (the branch calls). Their strings and arrays belong to the library, valid
 * during the callback only. */
#define DRAV_EVENT_BRANCH_CREATED 11u
#define DRAV_EVENT_BRANCH_DELETED 13u
#define DRAV_EVENT_BRANCH_LIST_BEGIN 14u
#define DRAV_EVENT_BRANCH_LIST_ENTRY 15u
#define DRAV_EVENT_BRANCH_LIST_END 16u
#define DRAV_EVENT_BRANCH_INFO 19u
#define DRAV_EVENT_BRANCH_PROTECTED 64u
#define DRAV_EVENT_BRANCH_UNPROTECTED 79u

/* One entry of a branch's stack: the parent branch and the parent's revision the branch
 * started from. Entry 0 is the branch's own branch point. */
typedef struct DravBranchStackEntry {
  uint8_t parent[16];
  uint8_t branch_point[32];
} DravBranchStackEntry;

typedef struct DravBranchStackArray {
  const DravBranchStackEntry *ptr;
  uint64_t len;
} DravBranchStackArray;

/* Kind 11, in `data.branch_created`: a new branch. `linked` is 1 when creating it in the linked
 * repositories made a new latest revision (`latest` is then that revision), else 0. */
typedef struct DravBranchCreateEventData {
  DravString name;
  uint8_t latest[32];
  uint8_t linked;
} DravBranchCreateEventData;

/* Kinds 13 (deleted, that is archived), 64 (protected) and 79 (unprotected), in
 * `data.branch_name`: the branch's name as its metadata holds it. */
typedef struct DravBranchNameEventData {
  DravString name;
} DravBranchNameEventData;

/* Kind 14, in `data.branch_list_begin`: a section of a branch listing begins. */
typedef struct DravBranchListBeginEventData {
  DravBranchLocation location;
} DravBranchListBeginEventData;

/* Kind 15, in `data.branch_list_entry`: one branch of a listing. `latest` is all zero when
 * unknown (always for archived branches); `created` is in milliseconds since the Unix epoch, 0
 * when absent; `current` is 1 for the working copy's branch (local section only); `archived` 1 in
 * the archived section. */
typedef struct DravBranchListEntryEventData {
  DravBranchLocation location;
  uint8_t id[16];
  DravString name;
  DravString category;
  uint8_t latest[32];
  DravBranchStackArray stack;
  DravString creator;
  uint64_t created;
  uint8_t current;
  uint8_t archived;
} DravBranchListEntryEventData;

/* Kind 16, in `data.branch_list_end`: a section of a branch listing ends; `count` kind 15 events
 * were sent in it. */
typedef struct DravBranchListEndEventData {
  DravBranchLocation location;
  uint64_t count;
} DravBranchListEndEventData;

/* Kind 19, in `data.branch_info`: one branch described. `name` is the id's text when the metadata
 * has no name; `local_latest` and `remote_latest` are all zero when the local store or the server
 * has no record; `parent` and `branch_point` repeat the first stack entry (zero without one). */
typedef struct DravBranchInfoEventData {
  uint8_t id[16];
  DravString name;
  DravString category;
  uint8_t local_latest[32];
  uint8_t remote_latest[32];
  uint8_t parent[16];
  uint8_t branch_point[32];
  DravString creator;
  uint64_t created;
  DravBranchStackArray stack;
  uint8_t deleted;
} DravBranchInfoEventData;

/* Branch merge, diff and reset events. */
#define DRAV_EVENT_BRANCH_MERGE_ABORT_START 17u
#define DRAV_EVENT_BRANCH_MERGE_ABORT 18u
#define DRAV_EVENT_BRANCH_DIFF_BEGIN 20u
#define DRAV_EVENT_BRANCH_DIFF_CHANGE_COUNT 21u
#define DRAV_EVENT_BRANCH_DIFF_CHANGE 22u
#define DRAV_EVENT_BRANCH_DIFF_CHANGES_END 23u
#define DRAV_EVENT_BRANCH_DIFF_CONFLICT_COUNT 24u
#define DRAV_EVENT_BRANCH_DIFF_CONFLICT 25u
#define DRAV_EVENT_BRANCH_DIFF_CONFLICTS_END 26u
#define DRAV_EVENT_BRANCH_DIFF_END 27u
#define DRAV_EVENT_BRANCH_MERGE_CONFLICT 29u
#define DRAV_EVENT_BRANCH_MERGE_LINK_SKIPPED 30u
#define DRAV_EVENT_BRANCH_MERGE_UNRESOLVE_FILE 31u
#define DRAV_EVENT_BRANCH_MERGE_UNRESOLVE 32u
#define DRAV_EVENT_BRANCH_MERGE_INTO_CHANGE_COUNT 33u
#define DRAV_EVENT_BRANCH_MERGE_INTO_CHANGE 34u
#define DRAV_EVENT_BRANCH_MERGE_INTO_CHANGES_END 35u
#define DRAV_EVENT_BRANCH_MERGE_INTO_PUSH_START 36u
#define DRAV_EVENT_BRANCH_MERGE_INTO_PUSH_PROGRESS 37u
#define DRAV_EVENT_BRANCH_MERGE_INTO_PUSH_DONE 38u
#define DRAV_EVENT_BRANCH_MERGE_INTO 39u
#define DRAV_EVENT_BRANCH_MERGE_INTO_APPLY_START 40u
#define DRAV_EVENT_BRANCH_MERGE_INTO_APPLIED 41u
#define DRAV_EVENT_BRANCH_MERGE_RESOLVE_FILE 42u
#define DRAV_EVENT_BRANCH_MERGE_RESOLVE 43u
#define DRAV_EVENT_BRANCH_MERGE_START 44u
#define DRAV_EVENT_BRANCH_MERGE_APPLIED 45u
#define DRAV_EVENT_BRANCH_RESET 76u

/* Kind 17, in `data.merge_abort_start`: the merge in progress (`staged`) is abandoned for the
 * current revision. */
typedef struct DravBranchMergeAbortStartEventData {
  uint8_t staged[32];
  uint8_t current[32];
} DravBranchMergeAbortStartEventData;

/* Kinds 18 (the abort is done), 20, 23, 26 and 27 (diff markers), in `data.branch_zero`: `zero`
 * is always 0. */
typedef struct DravBranchZeroEventData {
  uint32_t zero;
} DravBranchZeroEventData;
typedef DravBranchZeroEventData DravBranchMergeAbortEventData;

/* Kinds 21 (changes), 24 (conflicts), 33, 35, 40 and 41 (merge-into changes) and 36 (new
 * fragments to push), in `data.branch_count`: a number of items. */
typedef struct DravBranchCountEventData {
  uint64_t count;
} DravBranchCountEventData;

/* One node of a branch diff. `path` ends in "/" for a directory; `automerged` is 1 when the
 * conflict was settled by the text merge. */
typedef struct DravBranchDiffNodeData {
  uint32_t action; /* 0 keep, 1 add, 2 delete, 3 move, 4 copy */
  DravString path;
  uint8_t automerged;
} DravBranchDiffNodeData;

/* Kind 25, in `data.branch_diff_conflict`: one conflict, its source side first. */
typedef struct DravBranchDiffConflictEventData {
  DravBranchDiffNodeData first;
  DravBranchDiffNodeData second;
} DravBranchDiffConflictEventData;

/* Kinds 29 (a path left in conflict by a merge), 31 (returned to conflict) and 42 (marked
 * resolved), in `data.merge_path`: one repository-relative path. */
typedef struct DravMergeConflictEventData {
  DravString path;
} DravMergeConflictEventData;
typedef DravMergeConflictEventData DravBranchMergePathEventData;

/* Kind 30, in `data.merge_link_skipped`: a link left out of a merge. `reason`: 0 auto-follow
 * disabled, 1 inaccessible, 2 pin already matches the source branch, 3 no content divergence. */
typedef struct DravBranchMergeLinkSkippedEventData {
  DravString path;
  uint8_t repository[16];
  uint8_t reason;
} DravBranchMergeLinkSkippedEventData;

/* Kinds 32 (unresolve) and 43 (resolve), in `data.merge_staged`: the staged state stored at the
 * end. */
typedef struct DravBranchMergeStagedEventData {
  uint8_t repository_id[16];
  uint8_t staged[32];
} DravBranchMergeStagedEventData;

/* Kind 34, in `data.merge_into_change`: one change merge-into brings to the target branch; the
 * node is the change's old side for a deletion, else its new side. */
typedef struct DravBranchMergeIntoChangeEventData {
  DravString path;
  uint32_t action;
  uint64_t size;
  uint8_t is_file;
  uint8_t is_directory;
  uint8_t is_link;
} DravBranchMergeIntoChangeEventData;

/* Kinds 37 (push progress, once a second) and 38 (push done, `fragments_total` 0), in
 * `data.merge_into_push`. */
typedef struct DravBranchMergeIntoPushEventData {
  uint64_t fragments_pushed;
  uint64_t fragments_total;
} DravBranchMergeIntoPushEventData;

/* Kind 39, in `data.merge_into`: the new revision of the target branch (or of a merged linked
 * repository). */
typedef struct DravBranchMergeIntoEventData {
  uint8_t revision[32];
  uint64_t revision_number;
} DravBranchMergeIntoEventData;

/* Kind 44, in `data.merge_start`: the merge of `revision` of `branch` into the working copy
 * starts. */
typedef struct DravBranchMergeStartEventData {
  uint8_t branch[16];
  uint8_t revision[32];
  uint64_t revision_number;
} DravBranchMergeStartEventData;

/* Kind 45, in `data.merge_applied`: the merge was applied; `revision` is the staged state and
 * `conflict` 1 when paths are left in conflict (kind 29 follows for each). */
typedef struct DravBranchMergeProgressEventData {
  DravRevisionSyncProgressEventData progress;
  uint8_t revision[32];
  uint8_t conflict;
} DravBranchMergeProgressEventData;

/* Kind 76, in `data.branch_reset`: the branch's head now names `revision`; `branch_name` is empty
 * without a name. */
typedef struct DravBranchResetData {
  uint8_t branch[16];
  DravString branch_name;
  uint8_t revision[32];
} DravBranchResetData;

/* Verification events (drav_repository_verify_state). */
#define DRAV_EVENT_VERIFY_START 144u
#define DRAV_EVENT_VERIFY_END 145u

/* Kind 144, in `data.verify_start`: the verification started; `zero` is always 0. */
typedef struct DravRepositoryVerifyStartEventData {
  uint32_t zero;
} DravRepositoryVerifyStartEventData;

/* Kind 145, in `data.verify_end`: the verification ended; `staged` is the repaired state stored
 * as the staged state, all zero when nothing was stored. */
typedef struct DravRepositoryVerifyEndEventData {
  uint8_t staged[32];
} DravRepositoryVerifyEndEventData;

/* Sign-in events (the auth calls). Their strings belong to the library, valid during the
 * callback only. */
#define DRAV_EVENT_AUTH_OPEN_URL 7u
#define DRAV_EVENT_AUTH_USER_INFO 8u
#define DRAV_EVENT_AUTH_USER_TOKEN 9u
#define DRAV_EVENT_AUTH_IDENTITY 10u

/* Kind 7, in `data.auth_open_url`: the sign-in page the caller should open (interactive sign-in
 * without a browser). */
typedef struct DravAuthOpenUrlEventData {
  DravString url;
} DravAuthOpenUrlEventData;

/* Kind 8, in `data.auth_user_info`: a user and the name to show for it. */
typedef struct DravAuthUserInfoEventData {
  DravString user_id;
  DravString display_name;
} DravAuthUserInfoEventData;

/* Kind 9, in `data.auth_user_token`: what a stored token says of its user; `token` is the token
 * itself. */
typedef struct DravAuthUserTokenEventData {
  DravString user_id;
  DravString name;
  DravString token;
  DravString username;
  uint8_t is_service_account; /* 0 or 1 */
  uint64_t expires_at;        /* milliseconds since the Unix epoch */
} DravAuthUserTokenEventData;

/* Kind 10, in `data.auth_identity`: one stored identity. `acceptable_root_domains` is the list
 * joined with ", "; `expires_at` is 0 when the stored token cannot be opened or read; `token` is
 * empty unless the call asked for tokens. */
typedef struct DravAuthIdentityEventData {
  DravString remote;
  DravString resource;
  DravString user_id;
  DravString acceptable_root_domains;
  uint64_t expires_at;
  DravString token;
} DravAuthIdentityEventData;

/* Repository configuration, shared-store and storage-handle events. */
#define DRAV_EVENT_REPOSITORY_CONFIG 139u
#define DRAV_EVENT_SHARED_STORE_CREATED 188u
#define DRAV_EVENT_SHARED_STORE_INFO 189u
#define DRAV_EVENT_STORAGE_OPEN 191u
#define DRAV_EVENT_STORAGE_PUT 192u
#define DRAV_EVENT_STORAGE_GET_SIZE 193u
#define DRAV_EVENT_STORAGE_GET_DATA 194u
#define DRAV_EVENT_STORAGE_GET 195u
#define DRAV_EVENT_STORAGE_METADATA 196u
#define DRAV_EVENT_STORAGE_COPY 197u
#define DRAV_EVENT_STORAGE_OBLITERATE 198u
#define DRAV_EVENT_STORAGE_UPLOAD 199u

/* Push events (drav_branch_push). Hashes are 32 raw bytes, ids 16; strings belong to the
 * library, valid during the callback only. */
#define DRAV_EVENT_BRANCH_PUSH_START 65u
#define DRAV_EVENT_BRANCH_PUSH_REBASE 66u
#define DRAV_EVENT_BRANCH_PUSH_REBASED 67u
#define DRAV_EVENT_BRANCH_PUSH_QUERY 68u
#define DRAV_EVENT_BRANCH_PUSH_PROGRESS 69u
#define DRAV_EVENT_BRANCH_PUSH_UPLOADED 70u
#define DRAV_EVENT_BRANCH_PUSH_CREATE 71u
#define DRAV_EVENT_BRANCH_PUSH_CREATED 72u
#define DRAV_EVENT_BRANCH_PUSH_REVISION 73u
#define DRAV_EVENT_BRANCH_PUSH_SIGNATURE 74u
#define DRAV_EVENT_BRANCH_PUSHED 75u

/* Kind 65, in `data.push_start`: one repository's branch push starts. `remote_latest` is the
 * server's latest found (all zero when none); `revisions` the number of revisions to push; the
 * flags are 0 or 1. */
typedef struct DravBranchPushStartEventData {
  DravString remote_url;
  uint8_t repository[16];
  uint8_t branch[16];
  DravString branch_name;
  uint8_t remote_latest[32];
  uint8_t revision[32];
  uint64_t remote_changes;
  uint64_t revisions;
  uint8_t in_sync;
  uint8_t is_default_branch;
  uint8_t is_link;
  uint8_t is_layer;
} DravBranchPushStartEventData;

/* Kind 66, in `data.push_rebase`: a revision is rewritten onto the server's result for its
 * parent. */
typedef struct DravBranchPushRebaseEventData {
  uint8_t revision[32];
  uint8_t parent[32];
  uint8_t new_parent[32];
} DravBranchPushRebaseEventData;

/* Kind 67, in `data.push_rebased`: the revision after rewriting. */
typedef struct DravBranchPushRebasedEventData {
  uint8_t revision[32];
} DravBranchPushRebasedEventData;

/* Kind 68, in `data.push_query`: the number of fragments the server lacks; `reserved` is always
 * 0. */
typedef struct DravBranchPushQueryEventData {
  uint64_t missing;
  uint64_t reserved;
} DravBranchPushQueryEventData;

/* Kind 69, in `data.push_progress`: upload progress, every 100 ms and once at the end of each
 * revision's upload. */
typedef struct DravBranchPushProgressEventData {
  uint64_t fragments_pushed;
  uint64_t fragments_total;
  uint64_t bytes_pushed;
  uint64_t bytes_sent;
} DravBranchPushProgressEventData;

/* Kind 70, in `data.push_uploaded`: a revision's fragments are uploaded. */
typedef struct DravBranchPushUploadedEventData {
  uint64_t fragments_pushed;
  uint64_t bytes_pushed;
} DravBranchPushUploadedEventData;

/* Kinds 71 (the revision the branch is to start at on the server) and 72 (the server's latest
 * after the branch was created there), in `data.push_create`. */
typedef struct DravBranchPushCreateEventData {
  uint8_t revision[32];
} DravBranchPushCreateEventData;
typedef struct DravBranchPushCreatedEventData {
  uint8_t remote_latest[32];
} DravBranchPushCreatedEventData;

/* Kind 73, in `data.push_revision`: a revision is about to move the server's branch from
 * `remote_latest`. */
typedef struct DravBranchPushRevisionEventData {
  uint8_t remote_latest[32];
  uint8_t revision[32];
} DravBranchPushRevisionEventData;

/* Kind 74, in `data.push_signature`: the server stored the revision sent under another
 * signature. */
typedef struct DravBranchPushSignatureEventData {
  uint8_t revision[32];
  uint8_t signature[32];
  uint64_t revision_number;
} DravBranchPushSignatureEventData;

/* Kind 75, in `data.pushed`: the server's branch moved from `previous` to `latest`. `message` is
 * the server's (empty when none); `fast_forward_merged` is 1 when the server merged the revision
 * in. */
typedef struct DravBranchPushedEventData {
  uint8_t previous[32];
  uint8_t latest[32];
  uint64_t revision_number;
  DravString message;
  uint8_t fast_forward_merged;
} DravBranchPushedEventData;

/* Sync events (drav_revision_sync, and the syncs of branch switch and reset). */
#define DRAV_EVENT_REVISION_SYNC_START 176u
#define DRAV_EVENT_REVISION_SYNCED 179u

/* Kind 176, in `data.sync_start`: the target is decided. `remote_url` is empty without a
 * connection; `target_is_latest` 1 when the target is the branch's local or remote latest;
 * `target_is_local` 1 when the target came from the local records, 0 from the server. */
typedef struct DravRevisionSyncStartEventData {
  DravString remote_url;
  uint8_t repository[16];
  uint8_t branch[16];
  DravString branch_name;
  uint8_t current_revision[32];
  uint64_t current_revision_number;
  uint8_t target_revision[32];
  uint64_t target_revision_number;
  uint8_t target_is_latest;
  uint8_t target_is_local;
} DravRevisionSyncStartEventData;

/* Kind 179, in `data.synced`: the working copy reached `revision`; `merge` and `conflict` (0 or
 * 1) are set only when the sync merged the server's branch in. */
typedef struct DravRevisionSyncedEventData {
  uint8_t branch[16];
  uint8_t revision[32];
  uint64_t revision_number;
  uint8_t merge;
  uint8_t conflict;
} DravRevisionSyncedEventData;
typedef DravRevisionSyncedEventData DravRevisionSyncEventData;

/* Clone events (drav_repository_clone). */
#define DRAV_EVENT_REPOSITORY_CLONE_START 132u
#define DRAV_EVENT_REPOSITORY_CLONE_PROGRESS 133u
#define DRAV_EVENT_REPOSITORY_CLONE_DONE 134u
#define DRAV_EVENT_REPOSITORY_CLONE_ROOT_FILES 135u
#define DRAV_EVENT_REPOSITORY_CLONE_DEPENDENCY 136u
#define DRAV_EVENT_REPOSITORY_CLONE_VISITED 137u

/* Kind 133 (and inside 134), in `data.clone_progress`: the clone's counters. `remote_fetches`
 * counts the fragment fetches of the whole process under way; `discovery_complete` is 0 or 1. */
typedef struct DravRepositoryCloneCountData {
  uint64_t files_completed;
  uint64_t files_identical;
  uint64_t files_replaced;
  uint64_t files_discovered;
  uint64_t files_in_flight;
  uint64_t remote_fetches;
  uint64_t bytes_written;
  uint64_t bytes_discovered;
  uint8_t discovery_complete;
} DravRepositoryCloneCountData;

/* Kind 132, in `data.clone_start`: the clone is about to write the working copy. */
typedef struct DravRepositoryCloneStartData {
  uint8_t repository[16];
  DravString branch_name; /* empty when the branch's name cannot be read */
  uint8_t revision[32];
  DravString target_path;
} DravRepositoryCloneStartData;

/* Kind 134, in `data.clone_done`: the clone ended (also after a failed materialization). */
typedef struct DravRepositoryCloneDoneData {
  DravString branch_name;
  uint8_t revision[32];
  DravRepositoryCloneCountData count;
} DravRepositoryCloneDoneData;

/* Kinds 135 (the number of root files) and 137 (the number of nodes visited for them), in
 * `data.clone_count`. */
typedef struct DravRepositoryCloneCountEventData {
  uint64_t count;
} DravRepositoryCloneCountEventData;

/* Kind 136, in `data.clone_dependency`: a dependency of `path` reached for the first time. */
typedef struct DravRepositoryCloneDependencyEventData {
  DravString path;
  DravString dependency;
  DravStringArray tags;
} DravRepositoryCloneDependencyEventData;

/* Notification events (drav_notification_subscribe): they reach the subscribe call's callback
 * until the subscription ends (kind 187, then kind 5). */
#define DRAV_EVENT_NOTIFICATION_BRANCH_CREATED 181u
#define DRAV_EVENT_NOTIFICATION_BRANCH_DELETED 182u
#define DRAV_EVENT_NOTIFICATION_BRANCH_PUSHED 183u
#define DRAV_EVENT_NOTIFICATION_RESOURCE_LOCKED 184u
#define DRAV_EVENT_NOTIFICATION_RESOURCE_UNLOCKED 185u
#define DRAV_EVENT_NOTIFICATION_SUBSCRIPTION_STARTED 186u
#define DRAV_EVENT_NOTIFICATION_SUBSCRIPTION_ENDED 187u

/* Kinds 181 and 182, in `data.notification_branch`: a branch was created or deleted on the
 * server. */
typedef struct DravNotificationBranchEventData {
  uint8_t branch[16];
} DravNotificationBranchEventData;
typedef DravNotificationBranchEventData DravNotificationBranchCreatedEventData;
typedef DravNotificationBranchEventData DravNotificationBranchDeletedEventData;

/* Kind 183, in `data.notification_pushed`: a branch was pushed on the server. */
typedef struct DravNotificationBranchPushedEventData {
  uint8_t revision[32];
  uint64_t revision_number;
  uint8_t branch[16];
  DravString user_id;
} DravNotificationBranchPushedEventData;

/* Kinds 184 and 185, in `data.notification_resource`: resources were locked or unlocked; `branch`
 * is the first resource's. */
typedef struct DravNotificationResourceEventData {
  DravString user_id;
  uint8_t branch[16];
  DravStringArray paths;
} DravNotificationResourceEventData;
typedef DravNotificationResourceEventData DravNotificationResourceLockedEventData;
typedef DravNotificationResourceEventData DravNotificationResourceUnlockedEventData;

/* Kinds 186 and 187, in `data.notification_subscription`: the subscription of a repository
 * started or ended. */
typedef struct DravNotificationSubscriptionEventData {
  uint8_t repository[16];
} DravNotificationSubscriptionEventData;
typedef DravNotificationSubscriptionEventData DravNotificationSubscriptionStartedEventData;
typedef DravNotificationSubscriptionEventData DravNotificationSubscriptionEndedEventData;

/* Per-item result codes of the storage calls (kinds 192 to 199). */
#define DRAV_STORAGE_DONE 0
#define DRAV_STORAGE_INVALID_ITEM 1
#define DRAV_STORAGE_NOT_FOUND 2
#define DRAV_STORAGE_FAILED 3
#define DRAV_STORAGE_SLOW_DOWN 4

/* Kind 139, in `data.repository_config`: one value of the repository's configuration file. */
typedef struct DravRepositoryConfigEventData {
  DravString key;   /* as the caller gave it */
  DravString value; /* empty when the file does not set it */
} DravRepositoryConfigEventData;

/* Kind 188, in `data.shared_store_created`: a shared store was created in this directory. */
typedef struct DravSharedStoreCreatedEventData {
  DravString path;
} DravSharedStoreCreatedEventData;

/* A length-counted array of flags, one byte each (0 or 1). */
typedef struct DravBoolArray {
  const uint8_t *ptr;
  uint64_t len;
} DravBoolArray;

/* Kind 189, in `data.shared_store_info`: the configured default shared stores, one element per
 * remote in every array. */
typedef struct DravSharedStoreInfoEventData {
  uint8_t use_automatically;
  DravStringArray remote_urls;
  DravStringArray paths; /* the store found, or the "shared_store" directory it would be */
  DravBoolArray exists;
} DravSharedStoreInfoEventData;

/* Kind 191, in `data.storage_open`: the handle drav_storage_open made. */
typedef struct DravStorageOpenEventData {
  uint64_t handle_id;
} DravStorageOpenEventData;

/* Kinds 192 (put and put-file result) and 195 (get and get-file result). `address` is the item's
 * address when `code` is 0, all zero otherwise, in `data.storage_result`. */
typedef struct DravStorageItemResultEventData {
  uint64_t id;
  uint8_t address[48];
  int32_t code;
} DravStorageItemResultEventData;

/* Kind 193, in `data.storage_get_size`: the total size of the content a get delivers next. */
typedef struct DravStorageGetSizeEventData {
  uint64_t id;
  uint8_t address[48];
  uint64_t size;
} DravStorageGetSizeEventData;

/* Kind 194, in `data.storage_get_data`: one chunk of a get's content; `data` is valid only during
 * the callback. */
typedef struct DravStorageGetDataEventData {
  uint64_t id;
  uint8_t address[48];
  uint64_t offset;
  const uint8_t *data;
  uint64_t len;
} DravStorageGetDataEventData;

/* The stored record of one object. */
typedef struct DravStorageFragment {
  uint32_t flags; /* bit 18: known to be on the remote; bit 20: the payload is held locally */
  uint32_t size_payload;
  uint64_t size_content;
} DravStorageFragment;

/* Kind 196, in `data.storage_metadata`: one object's stored record; all zero when not found and
 * for the empty content. */
typedef struct DravStorageGetMetadataEventData {
  uint64_t id;
  uint8_t address[48];
  DravStorageFragment fragment;
  uint32_t code;
} DravStorageGetMetadataEventData;

/* Kind 197, in `data.storage_copy`: one copy item. */
typedef struct DravStorageCopyEventData {
  uint64_t id;
  uint8_t source_partition[16];
  uint8_t target_partition[16];
  uint8_t address[48]; /* the source address when `code` is 0 */
  uint8_t target_context[16];
  uint32_t code;
} DravStorageCopyEventData;

/* Kind 198, in `data.storage_obliterate`: one obliterate item, with what each side did. */
typedef struct DravStorageObliterateEventData {
  uint64_t id;
  uint8_t address[48];
  uint8_t local_done;
  uint8_t remote_done;
  uint8_t local_skipped;
  uint8_t remote_skipped;
  uint32_t code;
} DravStorageObliterateEventData;

/* Kind 199, in `data.storage_upload`: one upload item; `skipped` is 1 when nothing had to be
 * sent. */
typedef struct DravStorageUploadEventData {
  uint64_t id;
  uint8_t address[48];
  uint8_t skipped;
  uint32_t code;
} DravStorageUploadEventData;

/*
 * The event record (280 bytes): the kind, then the payload record of that kind from offset 8.
 * Each kind's record above names the member of `data` it fills ("Kind 45, in
 * `data.merge_applied`"); read only that member for that kind.
 */
typedef struct DravEvent {
  uint32_t kind;
  union {
    DravErrorEventData error;
    DravCompletionEventData completion;
    DravMetadataEventData metadata;
    DravLogEventData log;
    DravEndEventData end;
    DravRevisionSyncProgressEventData progress;
    DravRevisionSyncFileEventData sync_file;
    DravFileResetStartEventData file_reset_start;
    DravFileResetCountData file_reset_count;
    DravFileResetEventData file_reset;
    DravFileInfoEventData file_info;
    DravFileDiffEventData file_diff;
    DravFileHashEventData file_hash;
    DravFileHistoryEventData file_history;
    DravFileWriteEventData file_write;
    DravFileObliterateEventData file_obliterate;
    DravFileDumpEventData file_dump;
    DravNodeDumpEventData node_dump;
    DravBranchMultipleInstanceEventData branch_multiple_instance;
    DravBranchSwitchData branch_switch;
    DravRepositoryCreateEventData repository_created;
    DravRepositoryDataEventData repository_data;
    DravRepositoryDumpStateEventData dump_state;
    DravRepositoryDumpHeaderEventData dump_header;
    DravRepositoryListEventData repository_listed;
    DravRepositoryInstanceEventData repository_instance;
    DravImmutableQueryEventData immutable_query;
    DravPathExcludedEventData path_excluded;
    DravPathIgnoredEventData path_ignored;
    DravLockFileAcquireEventData lock_acquired;
    DravLockFileNotAcquiredEventData lock_not_acquired;
    DravLockFileCountData lock_count;
    DravLockFileStatusEventData lock_status;
    DravLockFileQueryEventData lock_query;
    DravLockFileReleaseEventData lock_released;
    DravLockFileReleaseNoneEventData lock_released_none;
    DravRepositoryStatusRevisionEventData status_revision;
    DravRepositoryStatusFileEventData status_file;
    DravRepositoryStatusCountEventData status_count;
    DravRepositoryStatusSummaryEventData status_summary;
    DravRepositoryStatusSwitchEventData status_switch;
    DravRepositoryStatusMergeEventData status_merge;
    DravRepositoryVerifyStartEventData verify_start;
    DravRepositoryVerifyEndEventData verify_end;
    DravFileStageStartEventData stage_start;
    DravFileStageCountData stage_count;
    DravFileStageStateEventData stage_state;
    DravFileStageEventData stage_file;
    DravFileUnstageStartEventData unstage_start;
    DravFileUnstageCountData unstage_count;
    DravFileUnstageAnchorEventData unstage_state;
    DravFileUnstagedNodeEventData unstage_node;
    DravRevisionCommitStartEventData commit_start;
    DravRevisionCommitCountData commit_count;
    DravRevisionCommitEventData commit;
    DravFileMetadataClearEventData file_metadata_clear;
    DravRevisionMetadataClearEventData revision_metadata_clear;
    DravBranchCreateEventData branch_created;
    DravBranchNameEventData branch_name;
    DravBranchListBeginEventData branch_list_begin;
    DravBranchListEntryEventData branch_list_entry;
    DravBranchListEndEventData branch_list_end;
    DravBranchInfoEventData branch_info;
    DravBranchMergeAbortStartEventData merge_abort_start;
    DravBranchZeroEventData branch_zero;
    DravBranchCountEventData branch_count;
    DravBranchDiffNodeData branch_diff_node;
    DravBranchDiffConflictEventData branch_diff_conflict;
    DravMergeConflictEventData merge_path;
    DravBranchMergeLinkSkippedEventData merge_link_skipped;
    DravBranchMergeStagedEventData merge_staged;
    DravBranchMergeIntoChangeEventData merge_into_change;
    DravBranchMergeIntoPushEventData merge_into_push;
    DravBranchMergeIntoEventData merge_into;
    DravBranchMergeStartEventData merge_start;
    DravBranchMergeProgressEventData merge_applied;
    DravBranchResetData branch_reset;
    DravRevisionInfoEventData revision_info;
    DravRevisionInfoDeltaEventData revision_info_delta;
    DravRevisionDiffFileEventData revision_diff_file;
    DravRevisionFindEventData revision_find;
    DravRevisionHistoryBranchEventData history_branch;
    DravRevisionHistoryEntryEventData history_entry;
    DravRevisionResolveEventData revision_resolve;
    DravRevisionRestoreCountEventData restore_count;
    DravRevisionRestoreFileEventData restore_file;
    DravRevisionRestorePushEventData restore_push;
    DravRevisionRestoreEventData restore;
    DravRevisionRevertStartEventData revert_start;
    DravRevisionRevertEventData revert;
    DravRevisionRevertAbortStartEventData revert_abort_start;
    DravRevisionRevertAbortEventData revert_abort;
    DravRevisionRevertPathEventData revert_path;
    DravRevisionRevertStagedEventData revert_staged;
    DravRepositoryConfigEventData repository_config;
    DravSharedStoreCreatedEventData shared_store_created;
    DravSharedStoreInfoEventData shared_store_info;
    DravStorageOpenEventData storage_open;
    DravStorageItemResultEventData storage_result;
    DravStorageGetSizeEventData storage_get_size;
    DravStorageGetDataEventData storage_get_data;
    DravStorageGetMetadataEventData storage_metadata;
    DravStorageCopyEventData storage_copy;
    DravStorageObliterateEventData storage_obliterate;
    DravStorageUploadEventData storage_upload;
    DravBranchPushStartEventData push_start;
    DravBranchPushRebaseEventData push_rebase;
    DravBranchPushRebasedEventData push_rebased;
    DravBranchPushQueryEventData push_query;
    DravBranchPushProgressEventData push_progress;
    DravBranchPushUploadedEventData push_uploaded;
    DravBranchPushCreateEventData push_create;
    DravBranchPushCreatedEventData push_created;
    DravBranchPushRevisionEventData push_revision;
    DravBranchPushSignatureEventData push_signature;
    DravBranchPushedEventData pushed;
    DravRevisionSyncStartEventData sync_start;
    DravRevisionSyncedEventData synced;
    DravRepositoryCloneStartData clone_start;
    DravRepositoryCloneCountData clone_progress;
    DravRepositoryCloneDoneData clone_done;
    DravRepositoryCloneCountEventData clone_count;
    DravRepositoryCloneDependencyEventData clone_dependency;
    DravNotificationBranchEventData notification_branch;
    DravNotificationBranchPushedEventData notification_pushed;
    DravNotificationResourceEventData notification_resource;
    DravNotificationSubscriptionEventData notification_subscription;
    DravDependencyAddBeginEventData dependency_add_begin;
    DravDependencyResolveItemEventData dependency_item;
    DravDependencyAddEndEventData dependency_add_end;
    DravDependencyRemoveBeginEventData dependency_remove_begin;
    DravDependencyRemoveEndEventData dependency_remove_end;
    DravDependencyListBeginEventData dependency_list_begin;
    DravDependencyListPathEventData dependency_list_path;
    DravDependencyListEntryEventData dependency_list_entry;
    DravDependencyListPathEndEventData dependency_list_path_end;
    DravDependencyListEndEventData dependency_list_end;
    DravLayerAddEventData layer;
    DravLayerRemoveEventData layer_removed;
    DravLinkChangeEventData link_change;
    DravLinkEntryEventData link_entry;
    DravAuthOpenUrlEventData auth_open_url;
    DravAuthUserInfoEventData auth_user_info;
    DravAuthUserTokenEventData auth_user_token;
    DravAuthIdentityEventData auth_identity;
    uint64_t raw[34];
  } data;
} DravEvent;
typedef DravEvent drav_event_t;

/* The caller's callback: the event (valid only during the call) and the user-data word. */
typedef void (*DravCallback)(const DravEvent *event, uint64_t user_data);

/* ---------------------------------------------------------------------------------------- */
/* Process-wide calls                                                                       */
/* ---------------------------------------------------------------------------------------- */

/*
 * The library's version. It may be called at any time, before any other call too.
 *
 * Returns: DRAV_VERSION_STRING of the header the library was built from (for example
 * "0.8.3+201"), NUL-terminated and static for the life of the process; never freed by the
 * caller.
 */
DRAV_EXPORT const char *drav_version(void);

/*
 * The library's per-user data folder, in $XDG_DATA_HOME (else ~/.local/share); the log files lie
 * in its "logs" folder unless `drav_log_configure` names another. Worked out on the first call
 * and kept for the life of the process; the folder may not exist yet.
 *
 * Returns: the folder's path, NUL-terminated and never freed by the caller; the empty string when
 * there is no home directory.
 */
DRAV_EXPORT const char *drav_user_directory(void);

/*
 * The kind of an event, its first 32-bit field: the same value as `event->kind`, for callers that
 * read events through a binding rather than the record.
 *
 * Returns: the kind, one of the DRAV_EVENT values or a kind this header does not know yet.
 */
DRAV_EXPORT uint32_t drav_event_type(const DravEvent *event);

/*
 * Stores the total thread limit of the library's runtime and compute pool; only pools built
 * afterwards follow it (call it before the first call that does work), and DRAV_MAX_THREADS
 * overrides it. The limit bounds every thread a local call starts: the runtime's workers and
 * blocking threads (which also run the stores' syncs, bucket loads and delayed writes) and the
 * compute pool. Each of the three keeps at least 2 threads, so a limit below 6 allows 6. Not
 * counted: the file log's writer thread (drav_log_configure) and the threads of a remote's
 * transport (its connections and streams).
 *
 * Returns: 0 when stored; 1 when a limit had already been stored (the first one stays).
 */
DRAV_EXPORT uint32_t drav_set_thread_limit(uint64_t limit);

/* The caller's memory allocator. Sizes and alignments are byte counts; null means failure. */
typedef void *(*DravAllocFn)(uint64_t alignment, uint64_t size);
typedef void *(*DravAllocZeroedFn)(uint64_t alignment, uint64_t size);
typedef void *(*DravReallocFn)(void *ptr, uint64_t alignment, uint64_t new_size);
typedef void (*DravDeallocFn)(void *ptr);

/*
 * Installs the caller's allocator for all of the library's memory: the four functions must all be
 * given and must be safe to call from any thread.
 *
 * Returns: 0 when installed, which it is only before the library's first allocation and only
 * once; 1 otherwise, the library's own allocator staying in use.
 */
DRAV_EXPORT uint32_t drav_set_allocator(DravAllocFn alloc, DravAllocZeroedFn alloc_zeroed,
                                        DravReallocFn realloc, DravDeallocFn dealloc);

/* The log configuration record (56 bytes). */
typedef struct DravLogConfigureArgs {
  uint8_t file_logging; /* nonzero: also write daily-rotated log files */
  uint8_t reserved_1;
  DravString folder;    /* empty: the "logs" folder in the library's data directory */
  DravString prefix;    /* empty: "drav" */
  uint8_t reserved_40[12];
  uint32_t max_files;   /* dated files kept; 0: 8 */
} DravLogConfigureArgs;

/*
 * Switches logging on for the rest of the process: from then on the log lines of a call, from
 * level 2 (debug) up, reach that call's callback as log events (kind 4), and with `file_logging`
 * the daily-rotated log files too. Without it a call sends no log events but its error details
 * (see Error details).
 *
 * Returns: 0; 1, changing nothing, for a record that cannot be read (a null pointer, or a string
 * with a null pointer and a nonzero length).
 */
DRAV_EXPORT uint32_t drav_log_configure(const DravLogConfigureArgs *config);

/*
 * Ends the library's use: ends the subscriptions of drav_notification_subscribe (each gets its
 * kinds 187 and 5), closes storage handles, waits for their flushes, drops cached connections
 * and stops the runtime. Calls made afterwards start it again. Not from a callback.
 *
 * A process that ends without it (returning from main, exit) has the library stopped by its exit:
 * the flushes of the last calls' stores finish, and a call still running, started with an `_async`
 * form, is cut short there, as by a drav_shutdown that no longer waits for it: its callback gets its
 * error ("The library was shut down before the call finished"), completion and end-of-events events
 * during the exit.
 *
 * Returns: 0.
 */
DRAV_EXPORT uint32_t drav_shutdown(void);

/* ---- argument records and calls (generated from drav/calls.table) ---- */
/* Written by drav/tools/gen_calls.py --header from drav/calls.table; edit the table, not this. */

/* Identifiers stored inline as plain bytes (alignment 1). */
typedef struct DravContext { uint8_t bytes[16]; } DravContext;
typedef struct DravPartition { uint8_t bytes[16]; } DravPartition;
typedef struct DravAddress { uint8_t bytes[48]; } DravAddress; /* hash, then context */

typedef struct DravU32Array { const uint32_t *ptr; uint64_t len; } DravU32Array;
typedef struct DravMetadataTypeArray { const DravMetadataType *ptr; uint64_t len; } DravMetadataTypeArray;

/* A storage handle, as drav_storage_open reports it (kind 191); 0 names no handle. */
typedef struct DravStore {
  uint64_t handle_id; /* the handle reported by drav_storage_open in event 191; 0 never names a handle */
} DravStore;

typedef struct DravStorageRemoteConfig {
  DravString remote_url; /* the URL of the remote; must not be empty when has_remote_config is not 0 */
} DravStorageRemoteConfig;

typedef struct DravStorageCopyItem {
  uint64_t id; /* echoed in the item's result event */
  DravPartition source_partition; /* partition that holds the content; all-zero: code 1 */
  DravPartition target_partition; /* partition to copy into; all-zero: code 1 */
  DravAddress source_address; /* address of the content to copy */
  /*
   * context of the copy's address; when target_partition equals source_partition and target_context equals
   * the context of source_address, the item is refused with code 1
   */
  DravContext target_context;
} DravStorageCopyItem;
typedef struct DravStorageCopyItemArray {
  const DravStorageCopyItem *ptr;
  uint64_t len;
} DravStorageCopyItemArray;

typedef struct DravStorageGetItem {
  uint64_t id; /* caller's tag, echoed in the item's events */
  DravPartition partition; /* partition to read from */
  /* address of the content; an all-zero hash reads as empty content (size 0, one empty data event, code 0) */
  DravAddress address;
  uint8_t streaming; /* 1: chunks are delivered as they arrive */
  uint8_t local_cache; /* 1: content fetched from the remote is also stored locally */
} DravStorageGetItem;
typedef struct DravStorageGetItemArray {
  const DravStorageGetItem *ptr;
  uint64_t len;
} DravStorageGetItemArray;

typedef struct DravStorageGetFileItem {
  uint64_t id; /* caller's tag */
  DravPartition partition; /* partition to read from; all-zero: code 1 */
  DravAddress address; /* address of the content */
  DravString path; /* the file to write */
  uint8_t local_cache; /* as in DravStorageGetItem */
} DravStorageGetFileItem;
typedef struct DravStorageGetFileItemArray {
  const DravStorageGetFileItem *ptr;
  uint64_t len;
} DravStorageGetFileItemArray;

typedef struct DravStorageGetMetadataItem {
  uint64_t id; /* the caller's tag, carried by the item's result event */
  DravPartition partition; /* the partition the object is looked up in */
  DravAddress address; /* the object to describe */
} DravStorageGetMetadataItem;
typedef struct DravStorageGetMetadataItemArray {
  const DravStorageGetMetadataItem *ptr;
  uint64_t len;
} DravStorageGetMetadataItemArray;

typedef struct DravStorageObliterateItem {
  uint64_t id; /* the caller's tag, carried by the item's result event */
  DravPartition partition; /* the partition of the object; all zero: the item fails with code 1 */
  DravAddress address; /* the object to remove */
} DravStorageObliterateItem;
typedef struct DravStorageObliterateItemArray {
  const DravStorageObliterateItem *ptr;
  uint64_t len;
} DravStorageObliterateItemArray;

/*
 * One write of drav_storage_put. Its data is read in place while the call runs, not copied: keep it valid
 * until the blocking form returns or the completion event arrives.
 */
typedef struct DravStoragePutItem {
  uint64_t id; /* caller's tag, echoed in the result event */
  DravPartition partition; /* partition to write into; all-zero: code 1 */
  DravContext context; /* context of the new address */
  const uint8_t *data; /* the content; read in place by the write, not copied at call time */
  uint64_t data_len; /* 0: nothing is written, code 0 */
  uint8_t remote_write; /* 1: also written to the remote */
  uint8_t cache_on_fetch; /* 1: the written fragments carry flag bit 16 */
  uint64_t fixed_size_chunk; /* 0: content-defined chunks; else fixed ones, at most 262144 bytes */
} DravStoragePutItem;
typedef struct DravStoragePutItemArray {
  const DravStoragePutItem *ptr;
  uint64_t len;
} DravStoragePutItemArray;

typedef struct DravStoragePutFileItem {
  uint64_t id; /* caller's tag */
  DravPartition partition; /* partition to write into */
  DravContext context; /* context of the new address */
  DravString path; /* file whose content is written */
  uint8_t remote_write; /* as in DravStoragePutItem */
  uint8_t cache_on_fetch; /* as in DravStoragePutItem */
  uint64_t fixed_size_chunk; /* as in DravStoragePutItem */
} DravStoragePutFileItem;
typedef struct DravStoragePutFileItemArray {
  const DravStoragePutFileItem *ptr;
  uint64_t len;
} DravStoragePutFileItemArray;

typedef struct DravStorageUploadItem {
  uint64_t id; /* the caller's tag, carried by the item's result event */
  DravPartition partition; /* the partition of the object */
  DravAddress address; /* the object to send to the remote */
} DravStorageUploadItem;
typedef struct DravStorageUploadItemArray {
  const DravStorageUploadItem *ptr;
  uint64_t len;
} DravStorageUploadItemArray;

/* -- auth calls -- */

/* drav_auth_clear: removes every stored sign-in identity and token. Writes no command lines. */
typedef struct DravAuthClearArgs {
  uint8_t reserved; /* copied, never read */
} DravAuthClearArgs;

/*
 * Removes every stored sign-in identity and token from the token store (see DRAV_AUTH_PATH); the store's
 * encryption key stays. Opens no repository.
 *
 * Errors: a token store that cannot be locked, read or written (code -1).
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_auth_clear(const drav_globals_t *globals,
    const DravAuthClearArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_auth_clear: returns at once; the same events follow. */
DRAV_EXPORT void drav_auth_clear_async(const drav_globals_t *globals,
    const DravAuthClearArgs *args, uint64_t user_data, DravCallback callback);

/* drav_auth_list: one identity event (kind 10) per stored identity. */
typedef struct DravAuthListArgs {
  uint8_t include_tokens; /* 1: the events also carry the decrypted tokens */
} DravAuthListArgs;

/*
 * Reports each identity the token store holds: its remote and resource, user id, accepted domains, expiry
 * and, with `include_tokens`, the decrypted token. A token that cannot be decrypted is still listed, with
 * `expires_at` 0.
 *
 * Events: one kind 10 per stored identity.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_auth_list(const drav_globals_t *globals,
    const DravAuthListArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_auth_list: returns at once; the same events follow. */
DRAV_EXPORT void drav_auth_list_async(const drav_globals_t *globals,
    const DravAuthListArgs *args, uint64_t user_data, DravCallback callback);

/* drav_auth_local_user_info: describes users from the stored tokens alone. */
typedef struct DravAuthLocalUserInfoArgs {
  DravString auth_url; /* empty: the endpoint of the repository's remote */
  DravStringArray user_ids; /* users to describe, in the order of the events */
  /* on: each user event also carries the stored token; off: its token field is empty */
  uint8_t include_tokens;
} DravAuthLocalUserInfoArgs;

/*
 * Describes users from the stored tokens alone, without asking the service: the users of `user_ids`, else the
 * first user stored for the authentication endpoint (`auth_url`, else the one of the repository's remote).
 *
 * Events: per user, kind 8; with `include_tokens`, kind 9 for a user whose token is stored and can be read.
 *
 * Errors: "No auth endpoint available" when neither `auth_url` nor the repository's remote names an endpoint.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_auth_local_user_info(const drav_globals_t *globals,
    const DravAuthLocalUserInfoArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_auth_local_user_info: returns at once; the same events follow. */
DRAV_EXPORT void drav_auth_local_user_info_async(const drav_globals_t *globals,
    const DravAuthLocalUserInfoArgs *args, uint64_t user_data, DravCallback callback);

/* drav_auth_login_interactive: signs in through the browser. */
typedef struct DravAuthLoginInteractiveArgs {
  DravString remote_url; /* empty: the repository configuration's remote */
  uint8_t no_browser; /* 1: the URL is sent as an event (kind 7) and nothing is opened */
} DravAuthLoginInteractiveArgs;

/*
 * Signs a user in through the browser: opens the service's sign-in page (or, with `no_browser`, hands its
 * address to the caller) and waits until the browser returns the sign-in; the tokens are stored, encrypted,
 * in the token store. `remote_url` empty: the remote of the repository's configuration.
 *
 * Events: with `no_browser`, kind 7 with the page to open; kind 8 for the user signed in.
 *
 * Errors: the sign-in's failure, for example a remote that cannot be reached or a sign-in the browser did not
 * finish.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_auth_login_interactive(const drav_globals_t *globals,
    const DravAuthLoginInteractiveArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_auth_login_interactive: returns at once; the same events follow. */
DRAV_EXPORT void drav_auth_login_interactive_async(const drav_globals_t *globals,
    const DravAuthLoginInteractiveArgs *args, uint64_t user_data, DravCallback callback);

/* drav_auth_login_with_token: signs in with a token the caller holds. */
typedef struct DravAuthLoginWithTokenArgs {
  DravString remote_url; /* empty: the repository configuration's remote */
  DravString token; /* a JWT; never logged */
  /* "drav": a token of the library's own service; otherwise an outside token to exchange */
  DravString provider;
  DravString auth_url; /* optional: the authentication endpoint to use */
} DravAuthLoginWithTokenArgs;

/*
 * Signs in with a token the caller already holds: a token of the library's own service (`provider` "drav"),
 * or an outside token to exchange at the authentication endpoint. The tokens are stored, encrypted, in the
 * token store; `token` is never logged.
 *
 * Events: kind 8 for the user signed in.
 *
 * Errors: a token the service refuses; a remote that cannot be reached.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_auth_login_with_token(const drav_globals_t *globals,
    const DravAuthLoginWithTokenArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_auth_login_with_token: returns at once; the same events follow. */
DRAV_EXPORT void drav_auth_login_with_token_async(const drav_globals_t *globals,
    const DravAuthLoginWithTokenArgs *args, uint64_t user_data, DravCallback callback);

/* drav_auth_logout: removes stored tokens of one authentication endpoint. */
typedef struct DravAuthLogoutArgs {
  DravString auth_url; /* the authentication endpoint whose stored tokens are removed */
  DravString resource; /* empty: the endpoint's own entry; otherwise the entry endpoint/resource */
  DravString user_id; /* empty: every entry and user of the endpoint */
} DravAuthLogoutArgs;

/*
 * Removes stored tokens of one authentication endpoint: every entry of it (empty `user_id`), the tokens of
 * one user, or those of one user for one `resource`. The token store is written only when something was
 * removed.
 *
 * Errors: a token store that cannot be locked, read or written (code -1).
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_auth_logout(const drav_globals_t *globals,
    const DravAuthLogoutArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_auth_logout: returns at once; the same events follow. */
DRAV_EXPORT void drav_auth_logout_async(const drav_globals_t *globals,
    const DravAuthLogoutArgs *args, uint64_t user_data, DravCallback callback);

/* drav_auth_user_info: one user event (kind 8) per id, asking the repository's authentication service. */
typedef struct DravAuthUserInfoArgs {
  DravStringArray user_ids; /* users to describe */
} DravAuthUserInfoArgs;

/*
 * Describes users by asking the repository's authentication service, one event per id. With an empty
 * `user_ids`, reports the current user from the stored tokens, as drav_auth_local_user_info with its fields
 * empty.
 *
 * Events: one kind 8 per user resolved.
 *
 * Errors: with ids, "Repository not found: PATH" outside a repository (code 101); a service that cannot be
 * reached.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_auth_user_info(const drav_globals_t *globals,
    const DravAuthUserInfoArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_auth_user_info: returns at once; the same events follow. */
DRAV_EXPORT void drav_auth_user_info_async(const drav_globals_t *globals,
    const DravAuthUserInfoArgs *args, uint64_t user_data, DravCallback callback);

/* -- branch calls -- */

/* drav_branch_archive: removes a branch locally and on the server; not the current branch. */
typedef struct DravBranchArchiveArgs {
  /*
   * branch specifier of the branch to archive. The working copy's current branch is refused: the error
   * "Cannot archive the current branch" is logged and the call fails with an InvalidPath error that carries
   * the branch id's text
   */
  DravString branch;
} DravBranchArchiveArgs;

/*
 * Takes a branch out of use: its name no longer leads to it in the working copy's records, and the server is
 * asked to delete it (not with the globals' `local` flag, and not when no remote is configured). The branch's
 * revisions and metadata stay under its id, so drav_branch_create with that id brings it back. The working
 * copy's current branch, a protected branch and the default branch are refused.
 *
 * Events: kind 13 with the branch's name when it was archived.
 *
 * Errors: a `branch` that names no branch fails with "branch not found: ..." (code 101). A refused branch
 * sends two error events: the refusal ("Cannot delete the current branch: ID", "Unable to delete a protected
 * branch: NAME", "Unable to delete default branch: ...", code -1), then "branch not found: ID" (code 101). A
 * failed deletion on the server sends its error event, but the call still succeeds when the local step did.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_archive(const drav_globals_t *globals,
    const DravBranchArchiveArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_archive: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_archive_async(const drav_globals_t *globals,
    const DravBranchArchiveArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_create: a new branch from the current revision, made the current branch. */
typedef struct DravBranchCreateArgs {
  DravString branch; /* 1 to 1000 bytes, not the text of a non-zero id */
  DravString category; /* stored as the branch's "category" */
  DravString id; /* optional: 32 hexadecimal digits; otherwise a new id */
} DravBranchCreateArgs;

/*
 * Makes a branch at the working copy's current revision and moves the working copy onto it: the working tree
 * and the staged state stay as they are, now on the new branch. With the id of an archived branch, brings
 * that branch back (under `branch`, its name) instead. With the globals' `force` flag an existing branch of
 * that name is deleted and made anew. The name follows the rule under Branch names.
 *
 * Events: kind 11 for a new branch (a branch brought back sends none); kind 13 when `force` deleted an
 * existing branch first.
 *
 * Errors: a name that breaks the rule fails with "creating branch: Invalid name" (code -1), after an error
 * detail that says which rule; a name that is taken (in any letter case) with "Branch NAME already exists,
 * use switch instead" (code 102); a repository without a revision with "Unable to create a branch without a
 * previous revision, commit something first".
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_create(const drav_globals_t *globals,
    const DravBranchCreateArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_create: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_create_async(const drav_globals_t *globals,
    const DravBranchCreateArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_diff: compares the latest revisions of two branches three ways. */
typedef struct DravBranchDiffArgs {
  DravString source; /* optional: the current branch */
  DravString target; /* branch specifier of the target branch */
  DravString path; /* optional: limits the comparison to one subtree */
  uint8_t auto_resolve; /* 1: conflicts the comparison can settle on its own are reported as resolved */
} DravBranchDiffArgs;

/*
 * Compares the latest revisions of two branches three ways, against their common ancestor, as a merge of
 * `source` into `target` would, and reports the changes and the conflicts; it changes nothing. Where a
 * branch's latest revision differs between the working copy and the server, the server's is taken when it is
 * ahead (not with the globals' `local` flag).
 *
 * Events: all at the end, once the comparison is done: kind 20, kind 21 (the number of changes), one kind 22
 * per change, kind 23, kind 24 (the number of conflicts), one kind 25 per conflict, kind 26 and kind 27. A
 * comparison that finds nothing still sends them, with counts of 0.
 *
 * Errors: a branch that cannot be resolved fails with "branch not found: ..." (code 101); "Unable to find
 * latest revision of source branch" and "Unable to find latest revision of target branch" when a branch has
 * no revision.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_diff(const drav_globals_t *globals,
    const DravBranchDiffArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_diff: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_diff_async(const drav_globals_t *globals,
    const DravBranchDiffArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_info: a branch's record. */
typedef struct DravBranchInfoArgs {
  DravString branch; /* optional: the current branch */
} DravBranchInfoArgs;

/*
 * Reports one branch: its id, name, category, creator, creation time, stack, and the latest revision known to
 * the working copy and to the server.
 *
 * Events: one kind 19.
 *
 * Errors: a `branch` that names no branch fails with "branch not found: ..." (code 101).
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_info(const drav_globals_t *globals,
    const DravBranchInfoArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_info: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_info_async(const drav_globals_t *globals,
    const DravBranchInfoArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_list: the branches known locally and on the server. */
typedef struct DravBranchListArgs {
  uint8_t archived; /* 1: archived branches are reported too, in a section of their own */
} DravBranchListArgs;

/*
 * Reports the branches in sections: those the working copy knows, then with `archived` the archived ones,
 * then those of the server (not with the globals' `local` or `offline` flag, and not when no remote answers).
 * Each section is a kind 14, one kind 15 per branch and a kind 16 with their number.
 *
 * Events: kinds 14, 15 and 16 for each section, in the order above.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_list(const drav_globals_t *globals,
    const DravBranchListArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_list: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_list_async(const drav_globals_t *globals,
    const DravBranchListArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_merge_abort: abandons the merge in progress. */
typedef struct DravBranchMergeAbortArgs {
  DravString link; /* path of a link in the working copy, handed to the abort; not given: none */
  uint8_t ignore_links; /* 1: the links of the working copy are left out of the abort */
} DravBranchMergeAbortArgs;

/*
 * Gives up the branch merge in progress (a revert in progress is given up by `drav_revision_revert_abort`):
 * the working tree and the staged state are brought back to the revision the merge started from, the side
 * files beside the paths the merge left in conflict are removed, and edits the user made before the merge
 * stay. Edits of conflicted files are given up with the merge; an edit the user made since the merge began to
 * a path the merge merged cleanly, added or deleted refuses the abort, and the merge stays in progress. Files
 * the user added that no revision holds stay where they are, also once a status scan has seen them; a file
 * put back with the bytes the merge wrote there is the merge's. A folder of the merged branch that the merge
 * laid at a conflicted path in the name of a file of the revision it started from goes, to give that file
 * back: an edit of a file in it, or a file the user added there, refuses the abort. Linked repositories that
 * took part in the merge are given up too, as `link` and `ignore_links` select.
 *
 * Events: kind 17 then kind 18 for each repository whose merge is given up, linked repositories first; kinds
 * 177 and 178 while the working tree is written.
 *
 * Errors: "No merge is in progress" without a merge in progress; "Invalid merge type" while a revert or
 * cherry pick is in progress instead of a merge; "Local modifications prevent synchronization" for the user's
 * later edits above, after an error detail naming their paths, with nothing written.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_merge_abort(const drav_globals_t *globals,
    const DravBranchMergeAbortArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_merge_abort: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_merge_abort_async(const drav_globals_t *globals,
    const DravBranchMergeAbortArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_merge_into: merges the current branch into another one, commits and pushes there. */
typedef struct DravBranchMergeIntoArgs {
  DravString branch; /* branch specifier of the target branch */
  DravContext branch_id; /* printed in the command log only */
  DravString message; /* commit message of the merge revision, used unchanged */
  DravString link; /* optional: a link path of the working copy */
  uint8_t ignore_links; /* 1: link is disregarded */
} DravBranchMergeIntoArgs;

/*
 * Merges the current branch into another one without touching the working copy: the changes the current
 * branch brings become a new revision of the target branch, committed with `message`, and pushed when the
 * repository has a remote. The target's latest revision must be in the current branch's history (merge the
 * target branch in first otherwise).
 *
 * Events: kind 33, one kind 34 per change and kind 35; kinds 40 and 41 around applying them; with a remote,
 * kind 36, kind 37 once a second while pushing and kind 38; last, kind 39 with the new revision (and one more
 * for each linked repository merged).
 *
 * Errors: "Cannot merge a branch with itself"; "Invalid branch latest revision" when the target has no
 * revision; "Target branch to merge into has a newer revision, merge target branch first"; a `branch` that
 * names no branch fails with "branch not found: ..." (code 101), after an error detail when `branch` was
 * empty.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_merge_into(const drav_globals_t *globals,
    const DravBranchMergeIntoArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_merge_into: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_merge_into_async(const drav_globals_t *globals,
    const DravBranchMergeIntoArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_merge_resolve: marks conflicted nodes of the merge as resolved. */
typedef struct DravBranchMergeResolveArgs {
  /*
   * user paths of nodes of the merge in progress. For resolve, resolve_mine, resolve_theirs and unresolve, a
   * path that names no node of the staged state, or a node that is not in the state the operation needs (a
   * merge conflict, a staged merge), is skipped with a warning in the log and the other paths are acted on
   */
  DravStringArray paths;
} DravBranchMergeResolveArgs;

/*
 * Marks conflicted files of the merge in progress resolved, once the user has settled them: each file, or
 * each conflicted file under a folder, whose working copy no longer holds conflict markers. No stage call is
 * needed after it: drav_revision_commit takes each resolved file as the working tree holds it when the commit
 * runs (see Merge conflicts). An empty `paths` stands for the whole working copy. Paths are skip-and-report.
 * A file of this side that the merged branch moved into a resolved file's path, which the conflict there kept
 * at its old place, leaves that place with the resolve, as with `drav_branch_merge_resolve_theirs` for the
 * path: it is removed and its deletion staged (with a folder it leaves empty), unless it was changed there
 * since the common ancestor or the merge. A call stopped while it removes them leaves the merge reported as
 * interrupted (status kind 148): the same resolve made again finishes it, and drav_branch_merge_abort gives
 * the files back; a stage, a commit, a restart, a merge again and any other resolve wait. The side files
 * beside a resolved file stay until the commit removes them; status lists none of them.
 *
 * Events: one kind 42 per file marked resolved, one kind 107 for each old place (and folder) so taken away,
 * then kind 43 once the staged state is stored (also when every path was skipped); kind 130 for each path
 * skipped.
 *
 * Errors: "No merge is in progress"; "Invalid merge type" when a revert or cherry pick is in progress; "No
 * conflict to resolve" when the merge left no conflict; "Conflict resolution inside linked repositories is
 * not yet supported"; the text status gives of a resolve that was interrupted, for other paths or taking a
 * side. A file that still holds conflict markers is left as it is, with a warning in the log, and the call
 * succeeds.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_merge_resolve(const drav_globals_t *globals,
    const DravBranchMergeResolveArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_merge_resolve: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_merge_resolve_async(const drav_globals_t *globals,
    const DravBranchMergeResolveArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_merge_resolve_mine: stages the paths again with the current branch's side. */
typedef struct DravBranchMergeResolveMineArgs {
  /*
   * user paths of nodes of the merge in progress. For resolve, resolve_mine, resolve_theirs and unresolve, a
   * path that names no node of the staged state, or a node that is not in the state the operation needs (a
   * merge conflict, a staged merge), is skipped with a warning in the log and the other paths are acted on
   */
  DravStringArray paths;
} DravBranchMergeResolveMineArgs;

/*
 * Settles paths of the merge in progress with the current branch's side: each file (or each merged file under
 * a folder) gets its content from the revision the working copy was on before the merge, in the working tree
 * and staged, and a conflict is marked resolved. An empty `paths` stands for the whole working copy. Paths
 * are skip-and-report.
 *
 * A resolve taking a side stopped part way (its process killed, the power cut) is named by the status as a
 * merge interrupted, with the side and the paths in its warning; a stage, a commit, a restart, a plain
 * resolve and a resolve with another side or other paths wait. The same resolve made again finishes it; an
 * abort undoes the merge, giving back this side's files the resolve had written over or taken away.
 *
 * Events: kind 103 (the number of paths given), kind 130 for each path skipped, kind 105 with the counts,
 * then kind 106 once the staged state is stored.
 *
 * Errors: "No merge is in progress"; "Invalid merge type"; "Links not yet implemented, cannot perform actions
 * in other repositories" for a path in a linked repository. Code -1. Where the side's file would take the
 * place of a folder (its name in any letter case) that holds files of the user's own, neither side's:
 * "invalid arguments: taking this side's file at P would remove the folder F, which holds files of yours that
 * neither side has (F/x, ...): move them away, then take the side again" ("the other side's" for
 * drav_branch_merge_resolve_theirs). Refused before it writes anything, the call leaves the merge as it was,
 * open to any call; refused part way over several paths, it leaves the merge reported as interrupted, as
 * above, and the same call finishes once the files are moved away.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_merge_resolve_mine(const drav_globals_t *globals,
    const DravBranchMergeResolveMineArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_merge_resolve_mine: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_merge_resolve_mine_async(const drav_globals_t *globals,
    const DravBranchMergeResolveMineArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_merge_resolve_theirs: stages the paths again with the merged branch's side. */
typedef struct DravBranchMergeResolveTheirsArgs {
  /*
   * user paths of nodes of the merge in progress. For resolve, resolve_mine, resolve_theirs and unresolve, a
   * path that names no node of the staged state, or a node that is not in the state the operation needs (a
   * merge conflict, a staged merge), is skipped with a warning in the log and the other paths are acted on
   */
  DravStringArray paths;
} DravBranchMergeResolveTheirsArgs;

/*
 * Settles paths of the merge in progress with the merged branch's side: as drav_branch_merge_resolve_mine,
 * with the content of the revision merged in.
 *
 * Events: kind 103, kind 130 for each path skipped, kind 105, then kind 106.
 *
 * Errors: as drav_branch_merge_resolve_mine.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_merge_resolve_theirs(const drav_globals_t *globals,
    const DravBranchMergeResolveTheirsArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_merge_resolve_theirs: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_merge_resolve_theirs_async(const drav_globals_t *globals,
    const DravBranchMergeResolveTheirsArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_merge_restart: compares and applies the merge anew for the paths. */
typedef struct DravBranchMergeRestartArgs {
  /*
   * user paths of nodes of the merge in progress. For resolve, resolve_mine, resolve_theirs and unresolve, a
   * path that names no node of the staged state, or a node that is not in the state the operation needs (a
   * merge conflict, a staged merge), is skipped with a warning in the log and the other paths are acted on
   */
  DravStringArray paths;
} DravBranchMergeRestartArgs;

/*
 * Runs the merge in progress again for the given paths: the three-way comparison is made anew and its result
 * applied to them, changes first and then conflicts, and stored as the staged state. Files the user edited
 * since are merged again.
 *
 * A restart stopped part way (its process killed, the power cut) is named by the status as a merge
 * interrupted, with the restarted paths in its warning; a stage and a commit wait. Restarting the paths again
 * (any restart takes the stopped one's paths too), or merging the branch again, finishes it; an abort undoes
 * the merge.
 *
 * Events: as drav_branch_merge_start: kinds 178 and 177 while it runs, kind 45, one kind 29 per path left in
 * conflict; kind 130 for each path skipped.
 *
 * Errors: "No merge is in progress"; "Invalid merge type" when the staged state is not a branch merge.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_merge_restart(const drav_globals_t *globals,
    const DravBranchMergeRestartArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_merge_restart: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_merge_restart_async(const drav_globals_t *globals,
    const DravBranchMergeRestartArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_merge_start: merges another branch into the current one. */
typedef struct DravBranchMergeStartArgs {
  DravString branch; /* branch specifier of the branch to merge from */
  DravString message; /* commit message of the merge revision, used unchanged */
  uint8_t no_commit; /* 1: a merge without conflicts stays staged */
  DravString link; /* optional: a link path of the working copy */
  uint8_t ignore_links; /* 1: links are left out, whatever link holds */
} DravBranchMergeStartArgs;

/*
 * Merges the latest revision of another branch into the current branch, three ways against their common
 * ancestor. Edits that are not staged are set aside and put back on top of the merged tree. Without conflicts
 * the merge is committed with `message` (not with `no_commit`); with conflicts it still succeeds, stays
 * staged and leaves each conflicted file with its conflict blocks and side files, to be settled as Merge
 * conflicts tells. Linked repositories take part as `link` and `ignore_links` select.
 *
 * Events: kind 44 when the merge starts, kinds 178 (progress) and 177 (each path written) while it is
 * applied, kind 45 when it is staged (with `conflict` 1 when paths are left in conflict), one kind 29 per
 * path left in conflict, and kind 30 for each link left out; when it is committed, the commit's events (kinds
 * 156 to 159).
 *
 * Errors: "A merge is already in progress: ..." naming the ways out (commit, after resolving its conflicts,
 * or abort) when one is staged; "Cannot merge with staged state" when changes are staged; a `branch` that
 * names no branch fails with "branch not found: ..." (code 101), after an error detail when `branch` was
 * empty; "Local modifications prevent synchronization", after an error detail naming the paths, when the
 * user's work stands where the merge would write: an uncommitted edit of a file the merge changes, a folder
 * of the user's holding files where the merge writes a file (folders with no file in them make way), or a
 * file of the user's at a name a conflict's side files take (`P~mine`, `P~theirs`, `P~base`); nothing is
 * written then.
 *
 * Returns: 0 when the merge was applied, whether committed or left with conflicts (the kind 45 event tells
 * which); 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_merge_start(const drav_globals_t *globals,
    const DravBranchMergeStartArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_merge_start: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_merge_start_async(const drav_globals_t *globals,
    const DravBranchMergeStartArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_merge_unresolve: returns resolved nodes to the conflicted state. */
typedef struct DravBranchMergeUnresolveArgs {
  /*
   * user paths of nodes of the merge in progress. For resolve, resolve_mine, resolve_theirs and unresolve, a
   * path that names no node of the staged state, or a node that is not in the state the operation needs (a
   * merge conflict, a staged merge), is skipped with a warning in the log and the other paths are acted on
   */
  DravStringArray paths;
} DravBranchMergeUnresolveArgs;

/*
 * Turns files of the merge in progress back into conflicts: a resolved conflict loses its resolved mark (a
 * file a resolve with one side settled keeps the content that side gave it). Only the node at each path is
 * looked at, not the files under a folder; an empty `paths` visits none. Paths are skip-and-report.
 *
 * Events: one kind 31 per file turned back, then kind 32 once the staged state is stored; kind 130 for each
 * path skipped.
 *
 * Errors: "No merge is in progress"; "Invalid merge type"; "No conflict to unresolve"; "Conflict resolution
 * inside linked repositories is not yet supported".
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_merge_unresolve(const drav_globals_t *globals,
    const DravBranchMergeUnresolveArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_merge_unresolve: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_merge_unresolve_async(const drav_globals_t *globals,
    const DravBranchMergeUnresolveArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_metadata_clear: removes keys of a branch's metadata; built-in keys are refused. */
typedef struct DravBranchMetadataClearArgs {
  /*
   * branch specifier; a branch that does not resolve fails with an InvalidArguments error "branch '{}' not
   * found", the specifier in the braces
   */
  DravString branch;
  DravStringArray keys; /* empty: every key that is not built-in */
} DravBranchMetadataClearArgs;

/*
 * Removes keys of a branch's metadata, on the server too when one answers; with an empty `keys` every key
 * that is not built in. The built-in keys ("id", "name", "stack", "parent", "creator", "created", "category",
 * "branch-point" and "protect") are refused.
 *
 * Errors: "cannot clear built-in key 'KEY'"; "branch 'BRANCH' not found" for a branch that does not resolve
 * (code -1); code 103 when the server is lost.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_metadata_clear(const drav_globals_t *globals,
    const DravBranchMetadataClearArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_metadata_clear: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_metadata_clear_async(const drav_globals_t *globals,
    const DravBranchMetadataClearArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_metadata_get: metadata events of a branch (takes the write token). */
typedef struct DravBranchMetadataGetArgs {
  DravString branch; /* branch specifier; not resolving: InvalidArguments "branch '{}' not found" */
  DravString key; /* optional: every entry */
} DravBranchMetadataGetArgs;

/*
 * Reports a branch's metadata, every entry or those of `key`. It takes the write token: where the server
 * holds newer metadata, its reference is stored in the working copy.
 *
 * Events: one kind 3 per entry (entries of binary type are left out).
 *
 * Errors: "branch 'BRANCH' not found" for a branch that does not resolve (code -1); code 103 when the server
 * is lost.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_metadata_get(const drav_globals_t *globals,
    const DravBranchMetadataGetArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_metadata_get: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_metadata_get_async(const drav_globals_t *globals,
    const DravBranchMetadataGetArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_metadata_set: keys, values and formats pair up by index, up to the shortest array. */
typedef struct DravBranchMetadataSetArgs {
  DravString branch; /* branch specifier; not resolving: InvalidArguments "branch '{}' not found" */
  /*
   * keys to set. An empty key fails with "metadata key cannot be empty"; a read-only key ("id", "name",
   * "stack", "parent", "creator", "created", "category", "branch-point"; "protect" may be set) fails with
   * "cannot set read-only key '{}'"
   */
  DravStringArray keys;
  DravStringArray values; /* value texts, paired by index with keys and formats */
  DravMetadataTypeArray formats; /* how the value at the same index is stored */
} DravBranchMetadataSetArgs;

/*
 * Sets keys of a branch's metadata, on the server too when one answers: `keys`, `values` and `formats` pair
 * up by index. "protect" may be set; the other built-in keys are refused.
 *
 * Events: one kind 3 for each entry set.
 *
 * Errors: "metadata key cannot be empty"; "cannot set read-only key 'KEY'"; "metadata value or format array
 * shorter than key array"; "invalid metadata value ..." for a Numeric text that is not a number; "branch
 * 'BRANCH' not found" (code -1); code 103 when the server is lost.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_metadata_set(const drav_globals_t *globals,
    const DravBranchMetadataSetArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_metadata_set: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_metadata_set_async(const drav_globals_t *globals,
    const DravBranchMetadataSetArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_protect: marks a branch protected, locally and on the server. */
typedef struct DravBranchProtectArgs {
  DravString branch; /* branch specifier of the branch to protect */
} DravBranchProtectArgs;

/*
 * Marks a branch protected, so that drav_branch_archive refuses it: on the server when one answers (its
 * metadata "protect" set by compare-and-swap), else in the working copy's records.
 *
 * Events: kind 64 with the branch's name.
 *
 * Errors: a `branch` that names no branch fails with "branch not found: ..." (code 101); "Failed to protect
 * branch on remote: ..." when the server refuses.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_protect(const drav_globals_t *globals,
    const DravBranchProtectArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_protect: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_protect_async(const drav_globals_t *globals,
    const DravBranchProtectArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_push: uploads a branch's new revisions and moves the server's branch. */
typedef struct DravBranchPushArgs {
  DravString branch; /* optional: the current branch */
  /*
   * 1: when the branch on the server has moved on, the server is asked to merge the pushed revisions in by
   * fast-forward instead of refusing the push
   */
  uint8_t fast_forward_merge;
} DravBranchPushArgs;

/*
 * Sends a branch's new revisions and their content to the server and moves the server's branch to them; then
 * does the same for every layer and linked repository. A branch that does not exist on the server is made
 * there. The working copy's records then name the server's new head.
 *
 * Events: kind 65 when a repository's push starts; kinds 66 and 67 for a revision rewritten onto the
 * server's; kind 68, kind 69 every 100 ms and kind 70 while content is uploaded; kinds 71 and 72 when the
 * branch is made on the server; kind 73 before the server's branch moves, kind 74 when the server stored a
 * revision under another signature, and kind 75 with the result.
 *
 * Errors: without a remote the call fails; "Unable to push a branch that does not exist in local repository";
 * "Branch has diverged, sync to merge remote changes" (not with `fast_forward_merge` or the globals'
 * `force`); "Remote latest has moved to REVISION and automatic rebase not possible"; with
 * `fast_forward_merge`, "Remote latest has moved to REVISION and the server did not merge the pushed revision
 * into it (the server's message), sync and merge locally to resolve". Code 103 when the server is lost.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_push(const drav_globals_t *globals,
    const DravBranchPushArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_push: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_push_async(const drav_globals_t *globals,
    const DravBranchPushArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_reset: makes a revision of the branch its latest one and syncs to it. */
typedef struct DravBranchResetArgs {
  /*
   * revision specifier of the revision to reset to; a revision that is not on the branch fails with "Given
   * revision is not on the same branch"
   */
  DravString revision;
  DravString branch; /* optional: the current branch */
} DravBranchResetArgs;

/*
 * Makes a revision of a branch its latest one: the branch's head moves back (or forward) to it in the working
 * copy's records; when the working copy stands on that branch its files and current anchor follow. Nothing is
 * sent to the server. The revision must be on the branch, or be its branch point.
 *
 * Events: the events of the revision lookup (kind 175) and of the working copy's sync (kinds 176 to 179);
 * kind 76 with the branch's new head.
 *
 * Errors: "Unable to reset branch when there is a staged state"; "Given revision is not on the same branch";
 * a `branch` that names no branch fails with "branch not found: ..." (code 101); "resolving revision: ..."
 * for a revision that is not found. While a branch switch, a sync, or a reset to another revision is
 * unfinished, a reset of the working copy's branch fails with the text status gives of it. A reset stopped
 * while it wrote the tree (kind 147) is finished by the same reset made again.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_reset(const drav_globals_t *globals,
    const DravBranchResetArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_reset: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_reset_async(const drav_globals_t *globals,
    const DravBranchResetArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_switch: switches the working copy to another branch. */
typedef struct DravBranchSwitchArgs {
  DravString branch; /* branch specifier of the branch to switch to */
  DravString revision; /* optional: the branch's latest revision */
  uint8_t reset; /* 1: a staged state does not stop the switch */
  uint8_t bare; /* 1: the working copy's files are left as they are */
} DravBranchSwitchArgs;

/*
 * Makes a branch the working copy's current branch: picks the revision (`revision`, or the branch's latest
 * one, the server's when it is ahead), brings the working tree to it, and moves the anchors and the branch's
 * head. Unstaged edits are carried over where the target does not change the same file; where it does, the
 * switch is refused and nothing is written. A turned executable bit is an edit too. A name is one node
 * whatever its letter case: a file or folder on disk whose name differs only in case from one the switch
 * writes (the user's own, or a tracked one renamed in case on disk only) refuses the switch as well, named in
 * the error detail, and so does a symbolic link of the user's to a folder or to nothing at a name where the
 * switch writes a file, or deletes or moves away the file the link replaced. A branch that only the server
 * has is made in the working copy first. With `bare` only the records move.
 *
 * Events: kind 77 as soon as the revisions are chosen; the sync's events while the working tree is written
 * (kinds 176 to 179); kind 78 once the switch is done.
 *
 * Errors: "Unable to switch branch when there is a staged state" (code 1; not with `reset` or the globals'
 * `force`, nor for staged marks that leave the staged state equal to the current revision); "Local
 * modifications prevent synchronization" when an unstaged edit would be overwritten; "Given revision is not
 * on the target branch"; a `branch` that names no branch fails with "branch not found: ..." (code 101), after
 * an error detail when `branch` was empty.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_switch(const drav_globals_t *globals,
    const DravBranchSwitchArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_switch: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_switch_async(const drav_globals_t *globals,
    const DravBranchSwitchArgs *args, uint64_t user_data, DravCallback callback);

/* drav_branch_unprotect: clears a branch's protection, locally and on the server. */
typedef struct DravBranchUnprotectArgs {
  DravString branch; /* branch specifier of the branch to unprotect */
} DravBranchUnprotectArgs;

/*
 * Clears a branch's protection, on the server when one answers, else in the working copy's records.
 *
 * Events: kind 79 with the branch's name.
 *
 * Errors: a `branch` that names no branch fails with "branch not found: ..." (code 101); "Failed to unprotect
 * branch on remote: ..." when the server refuses.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_branch_unprotect(const drav_globals_t *globals,
    const DravBranchUnprotectArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_branch_unprotect: returns at once; the same events follow. */
DRAV_EXPORT void drav_branch_unprotect_async(const drav_globals_t *globals,
    const DravBranchUnprotectArgs *args, uint64_t user_data, DravCallback callback);

/* -- file calls -- */

/* drav_file_diff: compares paths between two revisions or the disk. Paths: all-or-nothing. */
typedef struct DravFileDiffArgs {
  DravStringArray paths; /* user paths to compare; all-or-nothing */
  DravString source_revision; /* optional: the current revision */
  DravString target_revision; /* optional: what is on disk */
  uint8_t diff3; /* 1: three ways, against the common ancestor */
  uint32_t context_lines; /* unchanged lines kept around each change */
  /* on: spaces, tabs and carriage returns at the end of a line are ignored when lines are compared */
  uint8_t ignore_whitespace_eol;
  /*
   * on: each run of white space (space, tab, line feed, carriage return) inside a line compares as one space
   */
  uint8_t ignore_whitespace_inline;
} DravFileDiffArgs;

/*
 * Compares files between two revisions, or between a revision and what is on disk: as unified diffs, or with
 * `diff3` as the text merge against the common ancestor with conflict markers. `source_revision` empty is the
 * current revision, `target_revision` empty the disk. An empty `paths` compares the whole tree. Paths are
 * all-or-nothing.
 *
 * Events: one kind 81 per file that differs ("Binary files differ\n" for content that is not text).
 *
 * Errors: "Invalid path: ..." for a refused path (code 1); a revision that is not found (code 101); a file
 * that is not found (code 3).
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_diff(const drav_globals_t *globals,
    const DravFileDiffArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_diff: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_diff_async(const drav_globals_t *globals,
    const DravFileDiffArgs *args, uint64_t user_data, DravCallback callback);

/*
 * drav_file_dirty: marks paths dirty in the staged state; a path outside the working copy is reported (kind
 * 130).
 */
typedef struct DravFileDirtyArgs {
  DravStringArray paths; /* user paths to mark dirty in the staged state; skip-and-report */
} DravFileDirtyArgs;

/*
 * Marks paths dirty in the staged state, so that a stage with `scan` 0 picks them up; what is on disk is not
 * read until then. Paths the ignore or view filter leaves out are reported and not marked (not with the
 * globals' `force` flag). Paths are skip-and-report.
 *
 * Events: kind 130 for each path outside the working tree; kind 102 for each path a filter leaves out.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_dirty(const drav_globals_t *globals,
    const DravFileDirtyArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_dirty: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_dirty_async(const drav_globals_t *globals,
    const DravFileDirtyArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_dirty_copy: records a copy made on disk. */
typedef struct DravFileDirtyCopyArgs {
  DravString from_path; /* user path of the existing file or directory that was copied */
  DravString to_path; /* user path of the copy; its parent directory must exist in the staged state */
} DravFileDirtyCopyArgs;

/*
 * Records in the staged state a copy the caller made on disk, so that staging it keeps the copy's history:
 * `to_path` becomes a node with the content of `from_path`, and is marked dirty.
 *
 * Errors: "Source path PATH does not exist" when `from_path` is not in the staged state; "Destination parent
 * not found: ..." when the folder of `to_path` is not; "Invalid path PATH" for a path outside the working
 * tree.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_dirty_copy(const drav_globals_t *globals,
    const DravFileDirtyCopyArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_dirty_copy: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_dirty_copy_async(const drav_globals_t *globals,
    const DravFileDirtyCopyArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_dirty_move: records a move made on disk. */
typedef struct DravFileDirtyMoveArgs {
  DravString from_path; /* user path of the file or directory before the move */
  DravString to_path; /* user path after the move; must differ from from_path */
} DravFileDirtyMoveArgs;

/*
 * Records in the staged state a move the caller made on disk: the node at `from_path` moves to `to_path`,
 * marked dirty, so that staging it stages one move rather than a deletion and an addition.
 *
 * Errors: "Cannot move a path to itself"; "Path PATH does not exist" when `from_path` is not in the staged
 * state; "Destination parent not found: ..."; "Invalid path PATH" for a path outside the working tree.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_dirty_move(const drav_globals_t *globals,
    const DravFileDirtyMoveArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_dirty_move: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_dirty_move_async(const drav_globals_t *globals,
    const DravFileDirtyMoveArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_dump: dumps a stored object. */
typedef struct DravFileDumpArgs {
  DravString address; /* optional: when given, path is not read */
  /* used when address is empty: user path of the node to dump in the working copy's current revision */
  DravString path;
} DravFileDumpArgs;

/*
 * Reports what the local store holds for one stored object: the object at `address`, or the content of the
 * file at `path` in the staged state (else the current revision).
 *
 * Events: kind 86.
 *
 * Errors: "invalid address for dump: ..."; "invalid path: ..."; "invalid node: ..." for a path the revision
 * does not hold. Code -1.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_dump(const drav_globals_t *globals,
    const DravFileDumpArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_dump: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_dump_async(const drav_globals_t *globals,
    const DravFileDumpArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_hash: hashes regular files the way the store addresses content. */
typedef struct DravFileHashArgs {
  /* files on disk to hash the way the store addresses content; each must exist and be a regular file */
  DravStringArray paths;
} DravFileHashArgs;

/*
 * Hashes regular files on disk the way the store addresses content, without storing anything; the files need
 * not be in a working copy.
 *
 * Events: one kind 82 per file, in the order given.
 *
 * Errors: "path does not exist or is not accessible"; "path is not a file" (the first such path ends the
 * call). Code -1.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_hash(const drav_globals_t *globals,
    const DravFileHashArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_hash: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_hash_async(const drav_globals_t *globals,
    const DravFileHashArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_history: the history of one file. */
typedef struct DravFileHistoryArgs {
  DravString path; /* user path of the file whose history is walked */
  DravString revision; /* optional; not together with branch */
  DravString branch; /* optional: its latest revision is the start */
  uint32_t length; /* 0: 100 */
  uint32_t depth; /* 0: 10 */
} DravFileHistoryArgs;

/*
 * Reports the revisions in which one file changed, newest first, following the file's own chain of changes
 * (moves and copies included) back from the start revision: `revision`, else the latest revision of `branch`,
 * else the working copy's current revision. When the file is missing from the start revision, up to `depth`
 * first parents are searched for it. It stops after `length` entries.
 *
 * Events: per revision one kind 83, then one kind 3 per entry of that revision's metadata.
 *
 * Errors: "Invalid options" when both `revision` and `branch` are given; "revision not found: ..." and
 * "branch not found: ..." (code 101); "file not found: ..." (code 3).
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_history(const drav_globals_t *globals,
    const DravFileHistoryArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_history: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_history_async(const drav_globals_t *globals,
    const DravFileHistoryArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_info: reports on files and directories. Paths: all-or-nothing. */
typedef struct DravFileInfoArgs {
  DravStringArray paths; /* user paths of files and directories to report on; all-or-nothing */
  DravString revision; /* optional: the current revision */
  /*
   * on: the report also gives the local size, the size on disk under each path, walked recursively and
   * skipping what the filter excludes
   */
  uint8_t local;
  /*
   * on: the report also gives the filtered size, the size of the revision's content under each path that the
   * filter lets through
   */
  uint8_t filtered;
} DravFileInfoArgs;

/*
 * Reports what a revision (`revision`, else the current one) holds at each path and how the working tree
 * compares: hash, size, mode, whether the file is modified, missing or only on disk; with `local` and
 * `filtered`, sizes summed over folders. Paths are all-or-nothing.
 *
 * Events: one kind 80 per path (for a folder, for the folder itself).
 *
 * Errors: "Invalid path: ..." (code 1); a revision that is not found (code 101).
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_info(const drav_globals_t *globals,
    const DravFileInfoArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_info: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_info_async(const drav_globals_t *globals,
    const DravFileInfoArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_metadata_clear: removes every metadata key of a file in the staged state. */
typedef struct DravFileMetadataClearArgs {
  /* user path of the file whose metadata is removed, every key at once, in the staged state */
  DravString path;
} DravFileMetadataClearArgs;

/*
 * Removes every metadata key of one file in the staged state; the next commit stores the file without
 * metadata.
 *
 * Events: kind 128.
 *
 * Errors: a path the staged state does not hold fails as not found (code 101).
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_metadata_clear(const drav_globals_t *globals,
    const DravFileMetadataClearArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_metadata_clear: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_metadata_clear_async(const drav_globals_t *globals,
    const DravFileMetadataClearArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_metadata_get: one metadata entry of a file. */
typedef struct DravFileMetadataGetArgs {
  DravString revision; /* optional: the staged state, else the current revision */
  DravString path; /* user path of the file */
  DravString key; /* metadata key whose entry is reported */
} DravFileMetadataGetArgs;

/*
 * Reports the entries of one key of a file's metadata, in `revision`, else in the staged state when there is
 * one, else in the current revision; a file missing there is looked up in the earlier revisions.
 *
 * Events: one kind 3 per entry of `key` (entries of binary type are left out).
 *
 * Errors: "invalid revision: ..." for a specifier that finds no revision; a file found in no revision fails
 * as not found (code 101).
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_metadata_get(const drav_globals_t *globals,
    const DravFileMetadataGetArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_metadata_get: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_metadata_get_async(const drav_globals_t *globals,
    const DravFileMetadataGetArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_metadata_list: every metadata entry of a file. */
typedef struct DravFileMetadataListArgs {
  DravString path; /* user path of the file whose metadata entries are all reported */
  DravString revision; /* optional: the staged state, else the current revision */
} DravFileMetadataListArgs;

/*
 * Reports every entry of a file's metadata, as drav_file_metadata_get does for one key.
 *
 * Events: one kind 3 per entry, in stored order.
 *
 * Errors: as drav_file_metadata_get.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_metadata_list(const drav_globals_t *globals,
    const DravFileMetadataListArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_metadata_list: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_metadata_list_async(const drav_globals_t *globals,
    const DravFileMetadataListArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_metadata_set: sets metadata of files in the staged state. */
typedef struct DravFileMetadataSetArgs {
  DravStringArray paths; /* files whose metadata is set in the staged state */
  DravStringArray keys; /* the keys of all paths, one after the other */
  DravStringArray values; /* one per key; for Binary, the name of a file whose content is stored */
  DravMetadataTypeArray formats; /* one per key */
  DravU32Array entries; /* per path, how many consecutive keys belong to it */
} DravFileMetadataSetArgs;

/*
 * Sets metadata keys of files in the staged state; the next commit stores them. `entries` says how many
 * consecutive keys (with their values and formats) belong to each path; a Binary value names a file whose
 * content is stored. The staged state is stored only when every path succeeded.
 *
 * Events: with exactly one path, the file's whole new metadata as kind 3 events; otherwise none.
 *
 * Errors: "metadata entries do not match paths, keys or values"; "invalid arguments: ..." for a Numeric value
 * that does not convert (code 1); "Invalid path: ..." and "Invalid node" for a path the staged state does not
 * hold.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_metadata_set(const drav_globals_t *globals,
    const DravFileMetadataSetArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_metadata_set: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_metadata_set_async(const drav_globals_t *globals,
    const DravFileMetadataSetArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_obliterate: removes stored content. */
typedef struct DravFileObliterateArgs {
  DravString address; /* optional: when given, path is not read */
  /*
   * used when address is empty: user path of the file whose content is obliterated; it is also staged as
   * deleted and removed from disk
   */
  DravString path;
} DravFileObliterateArgs;

/*
 * Removes stored content for good: the object at `address` from the local stores (and its fragments), or the
 * content of the file at `path`, which is also staged as deleted and removed from disk.
 *
 * Events: one kind 85 per address obliterated.
 *
 * Errors: "invalid address: ..." (code 1); "file not found: ..." for a path that is not tracked (code 3).
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_obliterate(const drav_globals_t *globals,
    const DravFileObliterateArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_obliterate: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_obliterate_async(const drav_globals_t *globals,
    const DravFileObliterateArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_reset: restores paths on disk and in the staged state. */
typedef struct DravFileResetArgs {
  DravStringArray paths; /* user paths to restore on disk and in the staged state */
  DravString revision; /* optional: the current revision */
  uint8_t purge; /* 1: untracked files and folders the revision does not hold are removed too */
} DravFileResetArgs;

/*
 * Restores paths on disk and in the staged state to `revision` (empty: the current revision): changes under
 * them that are not staged are dropped and the files and folders written back, and tracked files and folders
 * the revision does not hold are removed. A new file or folder that is not staged (untracked: no revision
 * holds it) is only taken out of the staged state and stays on disk, with no event, unless `purge` is set:
 * then a path so named is removed (a kind 101 event with action 2, sent even when nothing was there), and so
 * are the untracked entries of the folders the reset walks, other than ignored ones. A file or folder renamed
 * in letter case on disk only gets its stored name back (a kind 101 event with action 3); a path reset below
 * a folder so renamed is written in that folder. Paths are skip-and-report.
 *
 * Events: kind 98 with the number of paths; one kind 101 per path acted on; kind 99 each second while it
 * runs; kind 100 with the final counts; kind 130 for each path skipped.
 *
 * Errors: "revision not found: ..." for a specifier that finds no revision (code 101); "invalid arguments:
 * Failed to reset staged node "P": ..." (code 1) for a path P whose change is staged (added, modified,
 * deleted, moved, copied or merged in the staged state), or a folder holding one, with that change after the
 * colon ("its move to "Q" is staged", ...): unstage it first (drav_file_unstage). "Unable to reset P: it is a
 * folder that holds files no revision has ..." where the user made a folder holding files in place of a file
 * of the revision, and "Unable to reset P: it is a file where the revision has a folder without files ..."
 * where the user put a file in place of such a folder: the user's files are left where they are; move them
 * elsewhere to reset the path.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_reset(const drav_globals_t *globals,
    const DravFileResetArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_reset: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_reset_async(const drav_globals_t *globals,
    const DravFileResetArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_reset_to_last_merged: restores paths to the branch point with another branch. */
typedef struct DravFileResetToLastMergedArgs {
  DravStringArray paths; /* user paths to restore */
  DravString branch; /* another branch than the current one */
  uint8_t purge; /* as in DravFileResetArgs */
} DravFileResetToLastMergedArgs;

/*
 * Restores paths to the revision in which each was last merged from `branch`, another branch than the current
 * one (its branch point when the path was never merged), as drav_file_reset does. Paths are skip-and-report.
 *
 * Events: as drav_file_reset.
 *
 * Errors: "branch not found: ..." (code 101) for an empty `branch`, a branch that is not found, the current
 * branch, or a branch without a branch point.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_reset_to_last_merged(const drav_globals_t *globals,
    const DravFileResetToLastMergedArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_reset_to_last_merged: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_reset_to_last_merged_async(const drav_globals_t *globals,
    const DravFileResetToLastMergedArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_stage: stages paths; a path outside the working copy is reported (kind 130). */
typedef struct DravFileStageArgs {
  DravStringArray paths; /* user paths to stage; skip-and-report */
  /*
   * what happens when a name on disk differs only in letter case from the name the staged state holds: 1
   * keeps the stored name (the file on disk is renamed to it), 2 stages a rename to the name on disk, 0 and
   * any other value fail the call ("A name case mismatch was detected"); names without such a difference
   * stage alike whatever the value. Two folders on disk whose names differ only in letter case are one
   * folder: 1 merges them on disk into the stored name, 2 into the greatest of the names (in byte order),
   * unless an entry of one would take a name an entry of the other holds, which fails the call as 0 does
   */
  uint32_t case_change;
  /*
   * 1: each path is looked at on disk, a folder with everything under it; 0: a folder the staged state
   * already holds (the working tree's root too) stages only what is marked dirty under it (drav_file_dirty);
   * a file, and a path the state does not hold yet, are looked at either way
   */
  uint8_t scan;
} DravFileStageArgs;

/*
 * Stages paths: each file, and each folder with what is under it, is compared with the staged state and its
 * additions, changes and deletions are staged for the next commit. `scan` and the dirty marks decide which
 * folders are read (see Folders and staging); `case_change` what a name that differs only in letter case
 * does. A merge's conflicted file is settled with drav_branch_merge_resolve, not by staging it; a conflict of
 * a file against a folder, laid out with the folder at the path, is left as laid out, the folder and what is
 * in it unstaged, and reported as skipped (kind 130) until a side is taken or the path resolved. Paths are
 * skip-and-report.
 *
 * Events: kind 103 with the number of paths; kind 104 every 500 ms and kind 105 with the final counts; one
 * kind 107 per file staged; kind 106 for each repository (the working copy, layers) whose staged state was
 * stored; kind 130 for each path skipped and kind 102 for each path a filter leaves out.
 *
 * Errors: "A name case mismatch was detected" (after an error detail naming the path and the `case_change`
 * values that settle it); "Invalid path PATH" for a path that neither the staged state nor the disk has;
 * while a branch switch is unfinished, a text that says to switch again or back; while a sync or a branch
 * reset is unfinished, a text that says to make it again. Code -1.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_stage(const drav_globals_t *globals,
    const DravFileStageArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_stage: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_stage_async(const drav_globals_t *globals,
    const DravFileStageArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_stage_merge: stages paths while a merge is pending. */
typedef struct DravFileStageMergeArgs {
  DravStringArray paths; /* user paths to stage while a merge is pending in the staged state */
} DravFileStageMergeArgs;

/*
 * Stages paths of a merge in progress again from the working tree: the merge's changes under each path are
 * compared with the merge's source and staged as merged, or as conflicted while a file still holds conflict
 * markers or has its side files beside it. A conflict is settled with drav_branch_merge_resolve, which this
 * call does not replace. Paths are skip-and-report.
 *
 * Events: kind 103 with the number of paths; kind 104 while it runs; kind 106 once the staged state is
 * stored; kind 130 for each path skipped.
 *
 * Errors: "Not in a pending merge" when no merge is in progress (or it has been committed).
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_stage_merge(const drav_globals_t *globals,
    const DravFileStageMergeArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_stage_merge: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_stage_merge_async(const drav_globals_t *globals,
    const DravFileStageMergeArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_stage_move: stages a move. */
typedef struct DravFileStageMoveArgs {
  DravString from_path; /* user path of the node before the move */
  DravString to_path; /* user path after the move */
} DravFileStageMoveArgs;

/*
 * Stages a move of a file or folder from `from_path` to `to_path` (the move on disk is the caller's): a node
 * already at `to_path` is staged as deleted first.
 *
 * Events: kind 103 with the count 1, kind 105, then kind 106.
 *
 * Errors: "Path PATH does not exist in repository " (with its trailing space); "Cannot move a directory to a
 * file", "Cannot move a file to a directory", "Cannot move a path to itself"; "Invalid path PATH" for a path
 * outside the working tree.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_stage_move(const drav_globals_t *globals,
    const DravFileStageMoveArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_stage_move: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_stage_move_async(const drav_globals_t *globals,
    const DravFileStageMoveArgs *args, uint64_t user_data, DravCallback callback);

/*
 * drav_file_unstage: returns staged changes to dirty; a path outside the working copy is reported (kind 130).
 */
typedef struct DravFileUnstageArgs {
  DravStringArray paths; /* user paths whose staged changes go back to dirty; skip-and-report */
} DravFileUnstageArgs;

/*
 * Takes staged changes under paths back: what is still changed on disk stays marked dirty, the rest returns
 * to the current revision's state; unstaging everything removes the staged state. Paths are skip-and-report.
 *
 * Events: kind 108 with the number of paths; one kind 112 per node unstaged; kind 109 once a second and kind
 * 110 with the final counts; kind 111 when the reduced staged state was stored; kind 130 for each path
 * skipped. Nothing staged: no events but the completion.
 *
 * Errors: code 1 for an invalid path or argument, -1 otherwise.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_unstage(const drav_globals_t *globals,
    const DravFileUnstageArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_unstage: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_unstage_async(const drav_globals_t *globals,
    const DravFileUnstageArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_write: writes a stored file out. */
typedef struct DravFileWriteArgs {
  DravString address; /* optional: when given, path and revision are not read */
  DravString path; /* used when address is empty: user path of the file to write out */
  DravString revision; /* optional: the staged state, else the current revision */
  DravString output; /* destination; relative to the current directory */
} DravFileWriteArgs;

/*
 * Writes a stored file out to `output`: the object at `address`, or the file at `path` in `revision` (empty:
 * the staged state, else the current revision), with its permissions. An `output` inside the working tree
 * takes the write token; outside it the call only reads. An existing file at `output` is replaced only with
 * the globals' `force` flag.
 *
 * Events: kind 84 with the absolute destination.
 *
 * Errors: an existing file or folder at `output` fails with an invalid-path error (code 1); a revision that
 * is not found (code 101); a file the revision does not hold (code 3).
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_write(const drav_globals_t *globals,
    const DravFileWriteArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_write: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_write_async(const drav_globals_t *globals,
    const DravFileWriteArgs *args, uint64_t user_data, DravCallback callback);

/* -- file_dependency calls -- */

/* drav_file_dependency_add: adds dependencies with tags to files. */
typedef struct DravFileDependencyAddArgs {
  DravStringArray paths; /* the source files */
  DravStringArray dependencies; /* the depended-on paths, taken per path by dep_counts */
  DravStringArray tags; /* tag texts, taken per dependency by tag_counts; empty: dependencies without tags */
  DravU32Array dep_counts; /* dependencies per path; empty: every path gets every dependency */
  DravU32Array tag_counts; /* tags per dependency; empty: every dependency gets every tag */
  uint8_t force; /* 1: self-dependencies and loops are not checked */
} DravFileDependencyAddArgs;

/*
 * Adds to the dependency table of files in the staged state: each path in `paths` depends on some of
 * `dependencies`, each with some of `tags` (`dep_counts` and `tag_counts` split the arrays per path and per
 * dependency; empty, every path takes every dependency, every dependency every tag). A clone or sync with
 * `root_files` follows these tables. Self-dependencies and loops are refused unless `force`.
 *
 * Events: kind 87 when it starts; one kind 88 per (path, dependency) pair with its tags; kind 89 with the
 * number of pairs whose entry is new.
 *
 * Errors: "invalid arguments: PATH" for a path that does not resolve; code 101 for a file that is not found,
 * 103 when the server is lost, -1 otherwise.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_dependency_add(const drav_globals_t *globals,
    const DravFileDependencyAddArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_dependency_add: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_dependency_add_async(const drav_globals_t *globals,
    const DravFileDependencyAddArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_dependency_list: dependencies (or dependents) of files. */
typedef struct DravFileDependencyListArgs {
  DravStringArray paths; /* files whose dependencies (or dependents) are listed */
  DravString revision; /* optional: the staged state */
  /*
   * on: also the dependencies of dependencies, walked through the dependency tables, each file once
   * ("resolving transitive dependency node path"); off: the direct entries only
   */
  uint8_t recursive;
  uint8_t reverse; /* 1: the paths that depend on each path */
  DravStringArray tags; /* optional filter */
  uint32_t depth_limit; /* with recursive: levels listed; 0: no limit */
} DravFileDependencyListArgs;

/*
 * Lists the dependencies of files (with `reverse`, the files that depend on them) in `revision`, else the
 * staged state; with `recursive`, the dependencies of dependencies too, each file once, down `depth_limit`
 * levels. `tags` keeps only entries with one of them.
 *
 * Events: kind 93; per path, kind 94, one kind 95 per related file and kind 96; kind 97 with the number of
 * kind 95 events.
 *
 * Errors: as drav_file_dependency_add.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_dependency_list(const drav_globals_t *globals,
    const DravFileDependencyListArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_dependency_list: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_dependency_list_async(const drav_globals_t *globals,
    const DravFileDependencyListArgs *args, uint64_t user_data, DravCallback callback);

/* drav_file_dependency_remove: removes dependencies, or some of their tags. Counts as for add. */
typedef struct DravFileDependencyRemoveArgs {
  DravStringArray paths; /* the source files */
  DravStringArray dependencies; /* the dependencies to remove, taken per path by dep_counts */
  /* tags to remove, taken per dependency by tag_counts; empty: whole entries are removed */
  DravStringArray tags;
  DravU32Array dep_counts; /* as in DravFileDependencyAddArgs */
  DravU32Array tag_counts; /* as in DravFileDependencyAddArgs */
} DravFileDependencyRemoveArgs;

/*
 * Removes dependencies from the table of files in the staged state, or with `tags` only those tags of them;
 * the arrays pair up as for drav_file_dependency_add.
 *
 * Events: kind 90; one kind 91 per pair; kind 92 with the number of entries removed.
 *
 * Errors: as drav_file_dependency_add.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_file_dependency_remove(const drav_globals_t *globals,
    const DravFileDependencyRemoveArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_file_dependency_remove: returns at once; the same events follow. */
DRAV_EXPORT void drav_file_dependency_remove_async(const drav_globals_t *globals,
    const DravFileDependencyRemoveArgs *args, uint64_t user_data, DravCallback callback);

/* -- layer calls -- */

/* drav_layer_add: places a layer of another repository in the working copy. */
typedef struct DravLayerAddArgs {
  /*
   * user path of the directory in this working copy where the layer is placed; a path outside the working
   * copy fails with "Invalid path {}"
   */
  DravString target_path;
  DravString source_repository; /* 32 hexadecimal digits of its id, or its name */
  DravString source_path; /* path inside the source repository whose content forms the layer */
  DravString metadata; /* text stored with the layer; empty: none */
} DravLayerAddArgs;

/*
 * Places a layer: the content of `source_path` in another repository (`source_repository`, its id or its
 * name) is written at `target_path` in this working copy and recorded in `layer.toml`; it then follows this
 * working copy's branch, staged and committed with it.
 *
 * Events: kind 114 with the new layer.
 *
 * Errors: "Invalid path PATH"; "Failed to resolve layer repository name"; "Layer target path must be a
 * directory in the layer repository". Code -1.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_layer_add(const drav_globals_t *globals,
    const DravLayerAddArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_layer_add: returns at once; the same events follow. */
DRAV_EXPORT void drav_layer_add_async(const drav_globals_t *globals,
    const DravLayerAddArgs *args, uint64_t user_data, DravCallback callback);

/* drav_layer_list: the layers of the repository. */
typedef struct DravLayerListArgs {
  uint8_t reserved; /* no fields: never read, the pointer may be null */
} DravLayerListArgs;

/*
 * Reports the layers recorded in `layer.toml`, in its order; none when there is no such file.
 *
 * Events: one kind 115 per layer.
 *
 * Errors: "Failed to load configuration: ..." when `layer.toml` cannot be read. Code -1.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_layer_list(const drav_globals_t *globals,
    const DravLayerListArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_layer_list: returns at once; the same events follow. */
DRAV_EXPORT void drav_layer_list_async(const drav_globals_t *globals,
    const DravLayerListArgs *args, uint64_t user_data, DravCallback callback);

/* drav_layer_remove: removes a layer. */
typedef struct DravLayerRemoveArgs {
  DravString target_path; /* user path of the layer's directory in this working copy */
  DravString source_repository; /* the layer's source repository, as in DravLayerAddArgs */
  uint8_t purge; /* 1: its files are deleted too */
} DravLayerRemoveArgs;

/*
 * Removes a layer from `layer.toml` and its files from the working copy (with `purge`, its whole folder). A
 * layer with locally modified files is refused unless the globals' `force` flag is set.
 *
 * Events: kind 116.
 *
 * Errors: a layer with modified files (the log names them); "Invalid path PATH". Code -1.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_layer_remove(const drav_globals_t *globals,
    const DravLayerRemoveArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_layer_remove: returns at once; the same events follow. */
DRAV_EXPORT void drav_layer_remove_async(const drav_globals_t *globals,
    const DravLayerRemoveArgs *args, uint64_t user_data, DravCallback callback);

/* -- link calls -- */

/* drav_link_add: links another repository into the working copy. */
typedef struct DravLinkAddArgs {
  DravString link; /* the repository's URL or name */
  /*
   * user path of the directory in this working copy where the linked repository is placed; a path outside the
   * working copy fails the call ("resolving link path")
   */
  DravString link_path;
  DravString source_path; /* empty: the linked repository's root */
  DravString pin; /* optional: the revision or branch the link is pinned to */
  uint8_t disable_branching; /* 1: no branch is created for the link */
} DravLinkAddArgs;

/*
 * Links another repository into the working copy: the content of `source_path` in the repository `link` names
 * (a URL or a name) appears at `link_path`, pinned to `pin` (a revision or branch, else the latest of its
 * branch), and the link is staged. Unless `disable_branching`, the link follows this working copy's branches.
 *
 * Events: kind 118 with change 1 (DRAV_LINK_CHANGE_ADD).
 *
 * Errors: "Invalid repository URL or ID: ..."; "Repository not found: ..."; "resolving link path: ..." for a
 * path outside the working tree; "Invalid pin specified".
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_link_add(const drav_globals_t *globals,
    const DravLinkAddArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_link_add: returns at once; the same events follow. */
DRAV_EXPORT void drav_link_add_async(const drav_globals_t *globals,
    const DravLinkAddArgs *args, uint64_t user_data, DravCallback callback);

/* drav_link_list: the links of the repository. */
typedef struct DravLinkListArgs {
  uint8_t reserved; /* no fields: never read, the pointer may be null */
} DravLinkListArgs;

/*
 * Reports the links of the staged state (else of the current revision), in link-list order.
 *
 * Events: one kind 119 per link; none when there are no links.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_link_list(const drav_globals_t *globals,
    const DravLinkListArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_link_list: returns at once; the same events follow. */
DRAV_EXPORT void drav_link_list_async(const drav_globals_t *globals,
    const DravLinkListArgs *args, uint64_t user_data, DravCallback callback);

/* drav_link_remove: removes a link. */
typedef struct DravLinkRemoveArgs {
  /*
   * user path of the link to remove; a path that is not a link fails with "Specified node is not a link
   * node"; a link that was only staged for adding is discarded instead of being staged for deletion
   */
  DravString link_path;
} DravLinkRemoveArgs;

/*
 * Removes a link: its folder is deleted and the link is staged as removed (a link only staged for adding is
 * simply discarded).
 *
 * Events: kind 118 with change 2 (DRAV_LINK_CHANGE_REMOVE).
 *
 * Errors: "Specified node is not a link node"; "resolving link path: ...".
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_link_remove(const drav_globals_t *globals,
    const DravLinkRemoveArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_link_remove: returns at once; the same events follow. */
DRAV_EXPORT void drav_link_remove_async(const drav_globals_t *globals,
    const DravLinkRemoveArgs *args, uint64_t user_data, DravCallback callback);

/* drav_link_update: changes a link's pin. */
typedef struct DravLinkUpdateArgs {
  DravString link_path; /* user path of the link to update */
  DravString pin; /* the new pin of the link; empty: none */
} DravLinkUpdateArgs;

/*
 * Re-pins a link to `pin`, else to the latest revision of its branch: the linked content on disk is brought
 * to it and the link is staged. A link with staged or local changes is refused.
 *
 * Events: kind 118 with change 0 (DRAV_LINK_CHANGE_UPDATE); with zero branch and revision when the pin stays
 * as it was.
 *
 * Errors: "Invalid pin specified"; "Specified node is not a link node".
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_link_update(const drav_globals_t *globals,
    const DravLinkUpdateArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_link_update: returns at once; the same events follow. */
DRAV_EXPORT void drav_link_update_async(const drav_globals_t *globals,
    const DravLinkUpdateArgs *args, uint64_t user_data, DravCallback callback);

/* -- lock calls -- */

/* drav_lock_file_acquire: locks files on a branch. */
typedef struct DravLockFileAcquireArgs {
  /*
   * user paths of files to lock; an empty array locks nothing: the Debug line "No paths to acquire lock on"
   * is logged and the call succeeds
   */
  DravStringArray paths;
  DravString branch; /* name of the branch on which the locks are taken */
} DravLockFileAcquireArgs;

/*
 * Takes locks on files of a branch at the server's lock service, in batches of 100, so that others see the
 * files as held; an empty `paths` asks nothing. The locks live at the server only: the working copy is read,
 * not written. A lost connection is retried, reconnecting with waits of 1 s doubling to 30 s, ten at most
 * (see the globals' `offline`).
 *
 * Events: one kind 120 per lock granted; kind 121 for a path the service answered without granting. What the
 * outcomes mean is told at DravLockFileAcquireEventData.
 *
 * Errors: "Failed to acquire the lock: PATH is held by USER" when someone else holds a path (the locks
 * granted by this call are given back); "Failed to acquire the lock" for another refusal; "Failed to acquire
 * the lock: the server at URL cannot be reached (Disconnected from server)" when reconnecting did not get the
 * connection back; "Unable to acquire lock while offline"; "Invalid path: PATH" for a path the repository
 * does not hold. Code -1.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_lock_file_acquire(const drav_globals_t *globals,
    const DravLockFileAcquireArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_lock_file_acquire: returns at once; the same events follow. */
DRAV_EXPORT void drav_lock_file_acquire_async(const drav_globals_t *globals,
    const DravLockFileAcquireArgs *args, uint64_t user_data, DravCallback callback);

/* drav_lock_file_query: the locks held, restricted as given. */
typedef struct DravLockFileQueryArgs {
  DravString branch; /* optional */
  DravString owner; /* optional: a user name */
  DravString path; /* user path to restrict the query to */
} DravLockFileQueryArgs;

/*
 * Lists the locks the lock service holds, restricted to `branch`, the user `owner` and `path` as given (all
 * empty: every lock of the repository), sorted by path.
 *
 * Events: kind 124 with the number of locks, then one kind 125 per lock; kind 102 for a path a filter leaves
 * out.
 *
 * Errors: "Unable to check lock status while offline"; "Invalid branch: ..."; "Failed to resolve user id from
 * user name"; "Failed to query lock status: ...". Code -1.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_lock_file_query(const drav_globals_t *globals,
    const DravLockFileQueryArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_lock_file_query: returns at once; the same events follow. */
DRAV_EXPORT void drav_lock_file_query_async(const drav_globals_t *globals,
    const DravLockFileQueryArgs *args, uint64_t user_data, DravCallback callback);

/* drav_lock_file_release: releases locks. */
typedef struct DravLockFileReleaseArgs {
  /* user paths of files to unlock; an empty array releases nothing ("No paths to release lock on") */
  DravStringArray paths;
  DravString branch; /* name of the branch on which the locks were taken */
  DravString owner; /* user name of the owner whose locks are released; turned into a user id */
  DravString owner_id; /* user id of that owner, used unchanged */
} DravLockFileReleaseArgs;

/*
 * Gives locks back at the lock service: those of `paths` held by the owner (`owner_id`, else `owner` looked
 * up, else the call's user). With an empty `paths` and the globals' `force` flag, every lock the owner holds
 * on the branch. The service decides what may be released; the call reports what it answers, as told at
 * DravLockFileReleaseEventData.
 *
 * Events: one kind 126 per lock released; kind 127 when the service released nothing.
 *
 * Errors: "Unable to release lock while offline"; "Invalid path: PATH" for a path the repository does not
 * hold (also with `force`); "Failed to connect to remote ..."; "Failed to release the lock: the server at URL
 * cannot be reached (Disconnected from server)" when reconnecting did not get the connection back. Code -1.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_lock_file_release(const drav_globals_t *globals,
    const DravLockFileReleaseArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_lock_file_release: returns at once; the same events follow. */
DRAV_EXPORT void drav_lock_file_release_async(const drav_globals_t *globals,
    const DravLockFileReleaseArgs *args, uint64_t user_data, DravCallback callback);

/* drav_lock_file_status: the lock status of paths; a foreign path is reported (kind 130). */
typedef struct DravLockFileStatusArgs {
  /*
   * user paths whose lock status is wanted; a path that cannot be turned into a repository path is skipped:
   * it is reported back by an event of kind 130 carrying the path exactly as passed, with the Debug line
   * "Ignoring invalid path, not found in repository: {}", and the call goes on with the others
   */
  DravStringArray paths;
  DravString branch; /* name of the branch whose locks are looked at */
} DravLockFileStatusArgs;

/*
 * Tells which of the given paths the lock service holds locks on, and who holds them. Paths are
 * skip-and-report.
 *
 * Events: kind 130 for each path the repository does not hold; kind 122 with the number of locks, then one
 * kind 123 per lock.
 *
 * Errors: "Unable to check lock status while offline"; "Failed to fetch lock status: ..." (also "... the
 * server at URL cannot be reached (Disconnected from server)" when reconnecting did not get the connection
 * back). Code -1.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_lock_file_status(const drav_globals_t *globals,
    const DravLockFileStatusArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_lock_file_status: returns at once; the same events follow. */
DRAV_EXPORT void drav_lock_file_status_async(const drav_globals_t *globals,
    const DravLockFileStatusArgs *args, uint64_t user_data, DravCallback callback);

/* -- notification calls -- */

/*
 * drav_notification_subscribe: notifications keep arriving at this call's callback until the unsubscribe; its
 * end of events comes then.
 */
typedef struct DravNotificationSubscribeArgs {
  uint8_t reserved; /* no fields: never read, the pointer may be null */
} DravNotificationSubscribeArgs;

/*
 * Subscribes to the repository's events on its server: branches created, deleted and pushed, files locked and
 * unlocked by anyone. The blocking form returns once the subscription is open; the events then keep arriving
 * at this call's callback, on a library thread, until drav_notification_unsubscribe (or drav_shutdown, or the
 * server closing the stream), which ends them with kind 187 and then kind 5. A repository has at most one
 * subscription in a process.
 *
 * Events: kind 186 when the stream is open; kinds 181 to 185 as the server reports them; kind 187 when it
 * ends, then kind 5.
 *
 * Errors: "notifications not available when offline" without a remote; "not authorized for notifications";
 * "connecting to notification service: ...".
 *
 * Returns: 0 once the subscription is open, before its events end; 1 when it failed, after its error event
 * (kind 1).
 */
DRAV_EXPORT uint32_t drav_notification_subscribe(const drav_globals_t *globals,
    const DravNotificationSubscribeArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_notification_subscribe: returns at once; the same events follow. */
DRAV_EXPORT void drav_notification_subscribe_async(const drav_globals_t *globals,
    const DravNotificationSubscribeArgs *args, uint64_t user_data, DravCallback callback);

/* drav_notification_unsubscribe: ends the repository's subscription. */
typedef struct DravNotificationUnsubscribeArgs {
  uint8_t reserved; /* no fields: never read, the pointer may be null */
} DravNotificationUnsubscribeArgs;

/*
 * Ends the repository's subscription: waits until its last event (kind 187, then kind 5) has gone to the
 * subscribe call's callback.
 *
 * Errors: "notifications not available when offline" when the repository has no subscription.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_notification_unsubscribe(const drav_globals_t *globals,
    const DravNotificationUnsubscribeArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_notification_unsubscribe: returns at once; the same events follow. */
DRAV_EXPORT void drav_notification_unsubscribe_async(const drav_globals_t *globals,
    const DravNotificationUnsubscribeArgs *args, uint64_t user_data, DravCallback callback);

/* -- repository calls -- */

/* drav_repository_clone: clones a repository into the globals' repository path. */
typedef struct DravRepositoryCloneArgs {
  /*
   * Repository to clone: the remote endpoint with the repository name as its path (see Repository URLs).
   * Refused with "Invalid repository URL" when it does not parse, "Failed to resolve repository" when the
   * server does not know it.
   */
  DravString repository_url;
  DravString revision; /* optional: the default branch's latest revision */
  DravString view; /* optional: view filter text */
  uint8_t bare; /* 1: no working files */
  uint8_t virtually; /* not supported on this platform */
  uint8_t direct_file_write; /* 1: files are written in place, without a temporary file renamed into place */
  uint8_t direct_file_io; /* picks the method by which written files are written */
  DravString layer; /* optional: a layer repository to clone with it */
  /* Read only when layer is given: the metadata that selects the layer's matching revision. Empty: none. */
  DravString layer_metadata;
  DravString prefetch; /* Handed to the clone operation as its prefetch option. Empty: none. */
  uint8_t use_shared_store; /* On: the clone keeps its content in a shared store (shared_store_path). */
  DravString shared_store_path; /* empty: the remote's default shared store */
  uint8_t no_tracking; /* Handed to the clone operation as its no-tracking option. */
  /*
   * Repository paths of root files handed to the clone operation, each element taken as its text. Empty:
   * none.
   */
  DravStringArray root_files;
  /* Tags of the file dependencies that the clone follows from the root files. Empty: none. */
  DravStringArray dependency_tags;
  /* On: dependencies of dependencies are followed as well (transitive closure). */
  uint8_t dependency_recursive;
  uint32_t dependency_depth_limit; /* 0: no limit */
} DravRepositoryCloneArgs;

/*
 * Clones the repository `repository_url` names into the globals' repository path: the working copy is made
 * with its `.drav` folder and the files of `revision` (empty: the default branch's latest) written, unless
 * `bare`. `view` restricts what is written; `root_files` with `dependency_tags` writes only those files and
 * their dependencies; `layer` clones a layer repository with it. A clone that fails removes what it made.
 *
 * Events: kind 132 once the revision is chosen; kind 133 with the counters while files are written; kinds
 * 135, 136 and 137 for root files and their dependencies; kind 102 for each path a filter leaves out; kind
 * 134 when the clone ends.
 *
 * Errors: "Invalid repository URL" for a URL that does not parse; "Failed to resolve repository" when the
 * server does not know it; "Failed to load view ..."; "Invalid path: ...". Code -1, 103 when the server is
 * lost.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_repository_clone(const drav_globals_t *globals,
    const DravRepositoryCloneArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_repository_clone: returns at once; the same events follow. */
DRAV_EXPORT void drav_repository_clone_async(const drav_globals_t *globals,
    const DravRepositoryCloneArgs *args, uint64_t user_data, DravCallback callback);

/* drav_repository_config_get: one setting of the repository's configuration (kind 139). */
typedef struct DravRepositoryConfigGetArgs {
  DravString key; /* "remote_url" or "identity" */
} DravRepositoryConfigGetArgs;

/*
 * Reports one value of the working copy's `config.toml`: "remote_url" or "identity".
 *
 * Events: one kind 139, with an empty value when the file does not set it.
 *
 * Errors: "Invalid repository path" for any other key; "Failed to load config file: ..." when the file cannot
 * be read.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_repository_config_get(const drav_globals_t *globals,
    const DravRepositoryConfigGetArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_repository_config_get: returns at once; the same events follow. */
DRAV_EXPORT void drav_repository_config_get_async(const drav_globals_t *globals,
    const DravRepositoryConfigGetArgs *args, uint64_t user_data, DravCallback callback);

/*
 * drav_repository_create: creates a repository at the globals' repository path, and on the server that
 * repository_url names unless the globals' offline or local flag is set. A repository on disk alone needs
 * globals.offline = 1 or globals.local = 1; without them a bare name fails with "parsing repository URL:
 * Invalid URL" (see Repository URLs).
 */
typedef struct DravRepositoryCreateArgs {
  /*
   * Repository to create: the remote endpoint with the new repository's name as its path, as
   * scheme://host[:port]/name; with the offline or local flag, also a bare name such as "project".
   */
  DravString repository_url;
  DravString description; /* optional */
  DravString id; /* optional: the text of an id */
  uint8_t use_shared_store; /* On: the repository keeps its content in a shared store (shared_store_path). */
  DravString shared_store_path; /* empty: the remote's default shared store */
} DravRepositoryCreateArgs;

/*
 * Makes a repository: its folder at the globals' repository path (and the missing folders above it) with its
 * `.drav` folder, id, configuration and stores, and its one branch, `main`; unless the globals' `offline` or
 * `local` flag is set, also the repository `repository_url` names on the server. See Creating a repository
 * and Repository URLs.
 *
 * Events: kind 131 with the new repository's id, name and absolute path.
 *
 * Errors: "parsing repository URL: Invalid URL" for a bare name without `offline` or `local`; a repository
 * that already exists (code 102; the globals' `force` flag replaces it).
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_repository_create(const drav_globals_t *globals,
    const DravRepositoryCreateArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_repository_create: returns at once; the same events follow. */
DRAV_EXPORT void drav_repository_create_async(const drav_globals_t *globals,
    const DravRepositoryCreateArgs *args, uint64_t user_data, DravCallback callback);

/* drav_repository_dump: the tree of a revision state as dump events. */
typedef struct DravRepositoryDumpArgs {
  DravString revision; /* optional: the staged state */
  DravString path; /* optional: the root */
  uint64_t max_depth; /* 0: no limit; 1: the start node alone */
} DravRepositoryDumpArgs;

/*
 * Reports the tree of a revision state node by node, in pre-order: of `revision`, else the staged state (else
 * the current revision); from `path` (empty: the root) down `max_depth` levels.
 *
 * Events: kind 140 with the state; kind 149 with its header figures; one kind 150 per node; kind 141 at the
 * end.
 *
 * Errors: the revision lookup's error for a specifier that finds no revision; "Invalid repository path: ..."
 * for a path outside the working tree.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_repository_dump(const drav_globals_t *globals,
    const DravRepositoryDumpArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_repository_dump: returns at once; the same events follow. */
DRAV_EXPORT void drav_repository_dump_async(const drav_globals_t *globals,
    const DravRepositoryDumpArgs *args, uint64_t user_data, DravCallback callback);

/* drav_repository_flush: waits for the background flushes started before it. */
typedef struct DravRepositoryFlushArgs {
  uint8_t reserved; /* no fields: never read, the pointer may be null */
} DravRepositoryFlushArgs;

/*
 * Waits until the background flushes that earlier calls of this process left running (for example with the
 * globals' `post_command_flush` or `keep_alive`) have ended. It opens no repository.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_repository_flush(const drav_globals_t *globals,
    const DravRepositoryFlushArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_repository_flush: returns at once; the same events follow. */
DRAV_EXPORT void drav_repository_flush_async(const drav_globals_t *globals,
    const DravRepositoryFlushArgs *args, uint64_t user_data, DravCallback callback);

/* drav_repository_gc: compacts the local immutable store. */
typedef struct DravRepositoryGcArgs {
  uint8_t reserved; /* no fields: never read, the pointer may be null */
} DravRepositoryGcArgs;

/*
 * Compacts and evicts the working copy's local immutable store with the limits of its `config.toml` (`store`
 * section: `max_size` for compaction, `max_capacity` for eviction). Failures of the compaction itself are
 * logged and the call still succeeds.
 *
 * Errors: "Failed to load config file: ..." when `config.toml` does not parse.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_repository_gc(const drav_globals_t *globals,
    const DravRepositoryGcArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_repository_gc: returns at once; the same events follow. */
DRAV_EXPORT void drav_repository_gc_async(const drav_globals_t *globals,
    const DravRepositoryGcArgs *args, uint64_t user_data, DravCallback callback);

/* drav_repository_info: one repository-information event (kind 138). */
typedef struct DravRepositoryInfoArgs {
  DravString repository_url; /* optional: the local repository */
} DravRepositoryInfoArgs;

/*
 * Reports a repository as its server knows it: the repository `repository_url` names, else the one of the
 * working copy at the globals' repository path.
 *
 * Events: one kind 138.
 *
 * Errors: "Invalid repository path" when there is no repository at the path; "Failed to connect to remote
 * repository URL: ..." and "Failed to list repositories: ..." when the server cannot be asked.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_repository_info(const drav_globals_t *globals,
    const DravRepositoryInfoArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_repository_info: returns at once; the same events follow. */
DRAV_EXPORT void drav_repository_info_async(const drav_globals_t *globals,
    const DravRepositoryInfoArgs *args, uint64_t user_data, DravCallback callback);

/* drav_repository_instance_list: the registered working-copy instances (kind 143). */
typedef struct DravRepositoryInstanceListArgs {
  uint8_t reserved; /* no fields: never read, the pointer may be null */
} DravRepositoryInstanceListArgs;

/*
 * Reports every working copy registered with the repository (the working copies made by clone of one
 * repository on this machine share its records), with the branch and revision each stands on.
 *
 * Events: one kind 143 per working copy; `stale` 1 for one whose folder is gone.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_repository_instance_list(const drav_globals_t *globals,
    const DravRepositoryInstanceListArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_repository_instance_list: returns at once; the same events follow. */
DRAV_EXPORT void drav_repository_instance_list_async(const drav_globals_t *globals,
    const DravRepositoryInstanceListArgs *args, uint64_t user_data, DravCallback callback);

/* drav_repository_instance_prune: removes stale instances. */
typedef struct DravRepositoryInstancePruneArgs {
  uint8_t reserved; /* no fields: never read, the pointer may be null */
} DravRepositoryInstancePruneArgs;

/*
 * Removes the registrations of working copies whose folder no longer exists.
 *
 * Events: one kind 143 per working copy removed.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_repository_instance_prune(const drav_globals_t *globals,
    const DravRepositoryInstancePruneArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_repository_instance_prune: returns at once; the same events follow. */
DRAV_EXPORT void drav_repository_instance_prune_async(const drav_globals_t *globals,
    const DravRepositoryInstancePruneArgs *args, uint64_t user_data, DravCallback callback);

/* drav_repository_list: the repositories of a server (kind 142). */
typedef struct DravRepositoryListArgs {
  /*
   * Endpoint of the server whose repositories are listed; one event (kind 142) per repository. Failures read
   * "Failed to connect to remote repository {}" and "Failed to list repositories".
   */
  DravString url;
} DravRepositoryListArgs;

/*
 * Reports the repositories of the server at `url`.
 *
 * Events: one kind 142 per repository, in the server's order.
 *
 * Errors: "Failed to connect to remote repository URL: ..."; "Failed to list repositories: ...".
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_repository_list(const drav_globals_t *globals,
    const DravRepositoryListArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_repository_list: returns at once; the same events follow. */
DRAV_EXPORT void drav_repository_list_async(const drav_globals_t *globals,
    const DravRepositoryListArgs *args, uint64_t user_data, DravCallback callback);

/* drav_repository_metadata_clear: removes keys of the repository metadata; built-in keys are refused. */
typedef struct DravRepositoryMetadataClearArgs {
  DravStringArray keys; /* empty: every key that is not built-in */
} DravRepositoryMetadataClearArgs;

/*
 * Removes keys of the repository metadata, on the server too: with an empty `keys` every key that is not
 * built in. The built-in keys are refused.
 *
 * Errors: "cannot clear built-in key 'KEY'"; code 103 when the server is lost.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_repository_metadata_clear(const drav_globals_t *globals,
    const DravRepositoryMetadataClearArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_repository_metadata_clear: returns at once; the same events follow. */
DRAV_EXPORT void drav_repository_metadata_clear_async(const drav_globals_t *globals,
    const DravRepositoryMetadataClearArgs *args, uint64_t user_data, DravCallback callback);

/* drav_repository_metadata_get: metadata events of the repository. */
typedef struct DravRepositoryMetadataGetArgs {
  DravString key; /* optional: every entry */
} DravRepositoryMetadataGetArgs;

/*
 * Reports the repository metadata: every entry, or those of `key`.
 *
 * Events: one kind 3 per entry (entries of binary type are left out).
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_repository_metadata_get(const drav_globals_t *globals,
    const DravRepositoryMetadataGetArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_repository_metadata_get: returns at once; the same events follow. */
DRAV_EXPORT void drav_repository_metadata_get_async(const drav_globals_t *globals,
    const DravRepositoryMetadataGetArgs *args, uint64_t user_data, DravCallback callback);

/*
 * drav_repository_metadata_set: sets keys of the repository metadata; values and formats hold one element per
 * key.
 */
typedef struct DravRepositoryMetadataSetArgs {
  /*
   * Keys to set, in order. Each must be valid UTF-8 ("invalid key encoding") and non-empty ("metadata key
   * cannot be empty"); a read-only key ("name", "creator", "created", "default-branch",
   * "default-branch-name") is refused with "cannot set read-only key '{}'".
   */
  DravStringArray keys;
  DravStringArray values; /* Value of each key, element i for key i, read according to formats. */
  DravMetadataTypeArray formats; /* How element i of values is read: see DravMetadataType. */
} DravRepositoryMetadataSetArgs;

/*
 * Sets keys of the repository metadata to typed values, and commits the new metadata to the server: `keys`,
 * `values` and `formats` hold one element per key.
 *
 * Errors: "invalid key encoding"; "metadata key cannot be empty"; "cannot set read-only key 'KEY'" ("name",
 * "creator", "created", "default-branch", "default-branch-name"); "invalid metadata value ..."; "metadata
 * value or format array shorter than key array"; code 103 when the server is lost.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_repository_metadata_set(const drav_globals_t *globals,
    const DravRepositoryMetadataSetArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_repository_metadata_set: returns at once; the same events follow. */
DRAV_EXPORT void drav_repository_metadata_set_async(const drav_globals_t *globals,
    const DravRepositoryMetadataSetArgs *args, uint64_t user_data, DravCallback callback);

/* drav_repository_release: drops the process's cached stores of the repository. */
typedef struct DravRepositoryReleaseArgs {
  uint8_t reserved; /* no fields: never read, the pointer may be null */
} DravRepositoryReleaseArgs;

/*
 * Drops the stores this process keeps open for the repository (after `keep_alive`, or for a storage handle),
 * so that the next call opens them anew; another process may then take the repository's lock.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_repository_release(const drav_globals_t *globals,
    const DravRepositoryReleaseArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_repository_release: returns at once; the same events follow. */
DRAV_EXPORT void drav_repository_release_async(const drav_globals_t *globals,
    const DravRepositoryReleaseArgs *args, uint64_t user_data, DravCallback callback);

/* drav_repository_status: the repository's status; scan, check_dirty or reset take the write token. */
typedef struct DravRepositoryStatusArgs {
  uint8_t staged; /* Compare the staged state with the current revision and report the differences. */
  /*
   * Compare the working directory on disk with the state and report the differences; also sends the summary
   * event (kind 154).
   */
  uint8_t scan;
  /*
   * Handed with scan to the working-tree comparison as its check-dirty option; also sends the summary event
   * (kind 154).
   */
  uint8_t check_dirty;
  /* Drop the working copy's staged state before anything else ("dropping staged anchor for status reset"). */
  uint8_t reset;
  /*
   * Also report where the working copy stands against the branch's last recorded synchronization with its
   * remote (synchronized, local ahead, remote ahead or divergent).
   */
  uint8_t sync_point;
  uint8_t revision_only; /* Stop after the status event: no comparison is made. */
  uint8_t count; /* Also count the nodes under each given path. */
  DravStringArray paths; /* empty: the whole repository */
} DravRepositoryStatusArgs;

/*
 * Reports where the working copy stands and, as the flags ask, what differs: with `staged` the staged state
 * against the current revision, with `scan` the working tree on disk against the staged state (or the current
 * revision), restricted to `paths`. With `scan`, `check_dirty` or `reset` it takes the write token.
 *
 * Events: kind 151 first; kind 147 right after it while a branch switch, a sync or a branch reset is
 * unfinished; one kind 152 per changed path; with `count`, kind 153; with `scan` or `check_dirty`, kind 154
 * with the summary; kind 130 for each path skipped.
 *
 * Errors: "converting user paths: ..." for a path outside the working tree (code 1).
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_repository_status(const drav_globals_t *globals,
    const DravRepositoryStatusArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_repository_status: returns at once; the same events follow. */
DRAV_EXPORT void drav_repository_status_async(const drav_globals_t *globals,
    const DravRepositoryStatusArgs *args, uint64_t user_data, DravCallback callback);

/* drav_repository_store_immutable_query: where a payload is stored. */
typedef struct DravRepositoryStoreImmutableQueryArgs {
  /*
   * Address to query, in the text form of an Address; refused with "Invalid address" when it does not parse.
   */
  DravString address;
  /* On: the addressed payload is fetched and the query continues into the fragments it lists. */
  uint8_t recurse;
} DravRepositoryStoreImmutableQueryArgs;

/*
 * Tells where one stored object lives: in the local store and in the remote storage; with `recurse` also the
 * fragments it lists.
 *
 * Events: kind 155 with `source` 0 (the local store), then kind 155 with `source` 1 (the remote); with
 * `recurse`, the same for each fragment.
 *
 * Errors: "Invalid address: ..."; "Unable to query remote store: ...". Code -1.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_repository_store_immutable_query(const drav_globals_t *globals,
    const DravRepositoryStoreImmutableQueryArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_repository_store_immutable_query: returns at once; the same events follow. */
DRAV_EXPORT void drav_repository_store_immutable_query_async(const drav_globals_t *globals,
    const DravRepositoryStoreImmutableQueryArgs *args, uint64_t user_data, DravCallback callback);

/* drav_repository_update_path: registers the working copy's path for its instance. */
typedef struct DravRepositoryUpdatePathArgs {
  uint8_t reserved; /* no fields: never read, the pointer may be null */
} DravRepositoryUpdatePathArgs;

/*
 * Records the working copy's present folder as the path of its registration (after the folder was moved), so
 * that drav_repository_instance_list and the branch checks of other working copies find it there.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_repository_update_path(const drav_globals_t *globals,
    const DravRepositoryUpdatePathArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_repository_update_path: returns at once; the same events follow. */
DRAV_EXPORT void drav_repository_update_path_async(const drav_globals_t *globals,
    const DravRepositoryUpdatePathArgs *args, uint64_t user_data, DravCallback callback);

/* drav_repository_verify_state: verifies the anchored states and the local store. */
typedef struct DravRepositoryVerifyStateArgs {
  DravString path; /* optional: the whole repository */
  uint8_t heal; /* 1: repairs what it can (takes the write token) */
} DravRepositoryVerifyStateArgs;

/*
 * Verifies the anchored states (see Anchors) and the local store: that every node the states name can be
 * read. With `heal` it repairs what it can, storing the repaired state as the staged state, and takes the
 * write token; without it nothing is written.
 *
 * Events: kind 144 when it starts, kind 145 when it ends (with the repaired state, all zero when nothing was
 * stored).
 *
 * Errors: "Invalid repository path: ..." for a `path` outside the working tree.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_repository_verify_state(const drav_globals_t *globals,
    const DravRepositoryVerifyStateArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_repository_verify_state: returns at once; the same events follow. */
DRAV_EXPORT void drav_repository_verify_state_async(const drav_globals_t *globals,
    const DravRepositoryVerifyStateArgs *args, uint64_t user_data, DravCallback callback);

/* -- revision calls -- */

/* drav_revision_amend: rewrites the current revision's metadata. */
typedef struct DravRevisionAmendArgs {
  DravString message; /* optional: the message is kept */
} DravRevisionAmendArgs;

/*
 * Rewrites the message of the working copy's current revision (an empty `message` keeps it): the rewritten
 * revision, with "committed-by" set to the call's identity, becomes the branch's latest and the working
 * copy's current revision. Only the working copy's records change; push it to move the server's branch.
 *
 * Events: kind 159 with the rewritten revision, as a commit reports a new one, then one kind 3 per entry of
 * its metadata.
 *
 * Errors: code -1, for example "Failed to deserialize current revision anchor".
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_amend(const drav_globals_t *globals,
    const DravRevisionAmendArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_amend: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_amend_async(const drav_globals_t *globals,
    const DravRevisionAmendArgs *args, uint64_t user_data, DravCallback callback);

/* drav_revision_commit: commits the staged state. */
typedef struct DravRevisionCommitArgs {
  DravString message; /* commit message of the new revision, used unchanged */
  DravString link; /* optional: a link path to commit on its own */
  DravStringArray link_paths; /* paths of links, paired one to one with link_messages */
  DravStringArray link_messages; /* one per link path; otherwise all are ignored */
  DravString layer; /* optional: a layer path to commit on its own */
  DravStringArray layer_paths; /* paths of layers, paired one to one with layer_messages */
  DravStringArray layer_messages; /* one per layer path; otherwise all are ignored */
} DravRevisionCommitArgs;

/*
 * Turns the staged state into a new revision of the current branch, with `message` and the revision metadata
 * listed under Revision metadata, and makes it the working copy's current revision. What is staged is
 * committed: stage with drav_file_stage first; a merge's resolved files are taken as the working tree holds
 * them. Without the globals' `offline` or `local` flag the new content is uploaded to the remote storage
 * while the commit runs; the server's branch moves only with drav_branch_push. `link` or `layer` scope the
 * commit to one link or layer.
 *
 * Events: kind 156 when it starts writing files, kind 157 every 100 ms while it does, kind 158 with the final
 * counts, then kind 159 for the revision made, followed by one kind 3 per entry of its metadata ("branch",
 * "timestamp", "message", ...); one more kind 159 for each link and layer committed with it.
 *
 * Errors: "Nothing staged for commit"; "Unable to commit when PATH is still in conflict" during a merge;
 * "Staged state has stale parent" when the branch moved since the staged state was made; a commit while a
 * branch switch of the working copy is unfinished fails with a text that says to switch again or back, and
 * one while a sync or a branch reset is unfinished with a text that says to make it again. Code -1.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_commit(const drav_globals_t *globals,
    const DravRevisionCommitArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_commit: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_commit_async(const drav_globals_t *globals,
    const DravRevisionCommitArgs *args, uint64_t user_data, DravCallback callback);

/* drav_revision_diff: one file event per changed path between two revisions. */
typedef struct DravRevisionDiffArgs {
  /* revision specifier of the revision compared from; handed to the resolver unchanged */
  DravString revision_source;
  DravString revision_target; /* optional: the current revision */
  DravStringArray paths; /* empty: the whole revision */
} DravRevisionDiffArgs;

/*
 * Compares two revisions and reports every path that differs, sorted by path byte by byte, once the whole
 * comparison is done. A committed move is reported as one move. `revision_target` empty compares with the
 * working copy's current revision; `paths` restricts the comparison.
 *
 * Events: one kind 162 per path that differs, after the resolution events of the specifiers (kind 175).
 *
 * Errors: "invalid path argument" for a refused path; a specifier that finds no revision fails with the
 * lookup's error; "diffing states: ..." when the comparison fails.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_diff(const drav_globals_t *globals,
    const DravRevisionDiffArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_diff: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_diff_async(const drav_globals_t *globals,
    const DravRevisionDiffArgs *args, uint64_t user_data, DravCallback callback);

/* drav_revision_find: a revision by metadata, or by number when key is empty. */
typedef struct DravRevisionFindArgs {
  /*
   * revision metadata key to search for; non-empty: the history is walked for the first revision whose
   * metadata holds key as a text equal to value (revision lookup)
   */
  DravString key;
  DravString value; /* optional: any text */
  uint64_t number; /* 0: none */
} DravRevisionFindArgs;

/*
 * Finds a revision by walking the current branch's history back from its current revision: with `key`, the
 * newest revision whose metadata holds `key` as a text equal to `value` (any text of that key when `value` is
 * empty); otherwise the revision numbered `number`. The globals' `search_limit` bounds the walk; history the
 * working copy lacks is fetched from the remote.
 *
 * Events: one kind 163 with the revision found, all zero when none was.
 *
 * Errors: "no revision specified" when both `key` and `number` are empty; "no revision found" when nothing
 * matches (after kind 163 with an all-zero hash). Code -1.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_find(const drav_globals_t *globals,
    const DravRevisionFindArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_find: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_find_async(const drav_globals_t *globals,
    const DravRevisionFindArgs *args, uint64_t user_data, DravCallback callback);

/* drav_revision_history: the history back from a start revision. */
typedef struct DravRevisionHistoryArgs {
  DravString revision; /* optional; not together with branch */
  DravString branch; /* optional: its latest revision is the start */
  uint64_t date; /* 0: no bound */
  uint32_t length; /* 0: 100 */
  /*
   * on: the walk ends with the first revision whose branch differs from that of the first revision reported;
   * that revision is still reported
   */
  uint8_t only_branch;
} DravRevisionHistoryArgs;

/*
 * Lists revisions newest first, along first parents (see History), from the start revision: the revision
 * `revision` names, else the latest revision of `branch`, else the working copy's current revision (with the
 * globals' `local` flag its branch's latest in the working copy, with `remote` the server's). It stops after
 * `length` revisions (0: 100), at the first revision older than `date` (milliseconds since the Unix epoch,
 * compared with its "timestamp"), or, with `only_branch`, after the first revision made on another branch. An
 * empty history is no failure.
 *
 * Events: kind 164 once, before the first entry; then per revision one kind 165 followed by one kind 3 per
 * entry of its metadata.
 *
 * Errors: "cannot specify both revision and branch in history options"; "resolving revision for history: ..."
 * for a revision that is not found; "loading branch name: ..." for a branch that is not found. The history
 * call reports every failure with code -1, also a revision or branch that is not found.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_history(const drav_globals_t *globals,
    const DravRevisionHistoryArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_history: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_history_async(const drav_globals_t *globals,
    const DravRevisionHistoryArgs *args, uint64_t user_data, DravCallback callback);

/* drav_revision_info: a revision-info event and the revision's metadata. */
typedef struct DravRevisionInfoArgs {
  DravString revision; /* optional: the current revision */
  uint8_t delta; /* on: also report the revision's changes, one delta event per changed node */
  /*
   * on: also report, after each changed node's delta event, that node's file metadata, one metadata event per
   * entry; this walks the changes, so with metadata on the delta events are reported whether delta is on or
   * not
   */
  uint8_t metadata;
} DravRevisionInfoArgs;

/*
 * Reports one revision (`revision`, else the working copy's current one): its hash, number and parents, its
 * metadata and, with `delta` or `metadata`, the paths it changed.
 *
 * Events: the lookup's kind 175 events; kind 160; one kind 3 per metadata entry; with `delta`, one kind 161
 * per changed path; with `metadata`, each changed file's own metadata (kind 3) after its kind 161.
 *
 * Errors: "invalid revision: ..." for a specifier that finds no revision (code 101); "deserializing delta
 * block: ..." when the changes cannot be read.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_info(const drav_globals_t *globals,
    const DravRevisionInfoArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_info: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_info_async(const drav_globals_t *globals,
    const DravRevisionInfoArgs *args, uint64_t user_data, DravCallback callback);

/* drav_revision_metadata_clear: removes all metadata of the revision being prepared. */
typedef struct DravRevisionMetadataClearArgs {
  uint8_t reserved; /* no fields: never read, the pointer may be null */
} DravRevisionMetadataClearArgs;

/*
 * Removes every entry of the revision metadata the next commit takes, in the staged state (a staged state is
 * made from the current revision when there is none).
 *
 * Events: kind 129 with the hash of the staged state stored.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_metadata_clear(const drav_globals_t *globals,
    const DravRevisionMetadataClearArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_metadata_clear: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_metadata_clear_async(const drav_globals_t *globals,
    const DravRevisionMetadataClearArgs *args, uint64_t user_data, DravCallback callback);

/* drav_revision_metadata_get: the entries of one key. */
typedef struct DravRevisionMetadataGetArgs {
  DravString key; /* metadata key to read */
  DravString revision; /* optional: the staged revision, else the current one */
} DravRevisionMetadataGetArgs;

/*
 * Reports the entries of one key of a revision's metadata: of `revision`, else of the staged state when there
 * is one, else of the current revision. A key the metadata does not hold sends nothing and succeeds.
 *
 * Events: one kind 3 per entry (entries of binary type, and text that is not UTF-8, are left out).
 *
 * Errors: "invalid arguments: invalid revision" for a specifier that finds no revision.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_metadata_get(const drav_globals_t *globals,
    const DravRevisionMetadataGetArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_metadata_get: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_metadata_get_async(const drav_globals_t *globals,
    const DravRevisionMetadataGetArgs *args, uint64_t user_data, DravCallback callback);

/* drav_revision_metadata_list: every metadata entry of a revision. */
typedef struct DravRevisionMetadataListArgs {
  DravString revision; /* optional: the staged revision, else the current one */
} DravRevisionMetadataListArgs;

/*
 * Reports every entry of a revision's metadata: of `revision`, else of the staged state when there is one,
 * else of the current revision.
 *
 * Events: one kind 3 per entry (entries of binary type, and text that is not UTF-8, are left out).
 *
 * Errors: "invalid arguments: invalid revision" for a specifier that finds no revision.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_metadata_list(const drav_globals_t *globals,
    const DravRevisionMetadataListArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_metadata_list: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_metadata_list_async(const drav_globals_t *globals,
    const DravRevisionMetadataListArgs *args, uint64_t user_data, DravCallback callback);

/* drav_revision_metadata_set: keys, values and formats are parallel and of one length. */
typedef struct DravRevisionMetadataSetArgs {
  DravStringArray keys; /* metadata keys to set */
  /*
   * value texts, one per key; for Binary the text is a file path, absolute or relative to the process's
   * current working directory
   */
  DravStringArray values;
  DravMetadataTypeArray formats; /* how each value text is read and stored */
} DravRevisionMetadataSetArgs;

/*
 * Sets keys of the revision metadata the next commit takes, in the staged state (a staged state is made from
 * the current revision when there is none). `keys`, `values` and `formats` are parallel: a Binary value names
 * a file whose content is stored.
 *
 * Events: one kind 3 for each entry set.
 *
 * Errors: "metadata value or format array shorter than key array"; "invalid arguments: ..." for a value that
 * does not convert (code 1); a Binary value naming a missing file fails with a text beginning "Invalid path".
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_metadata_set(const drav_globals_t *globals,
    const DravRevisionMetadataSetArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_metadata_set: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_metadata_set_async(const drav_globals_t *globals,
    const DravRevisionMetadataSetArgs *args, uint64_t user_data, DravCallback callback);

/* drav_revision_restore: the current revision's content as a new revision on top of the branch. */
typedef struct DravRevisionRestoreArgs {
  DravString message; /* optional: the restored revision's message */
} DravRevisionRestoreArgs;

/*
 * Makes the working copy's current revision, an older one, the branch's newest: its content becomes a new
 * revision on top of the branch's head (with `message`, else the restored revision's message, and
 * "restored-from" in its metadata), pushed to the server; then the working copy's records move to it.
 *
 * Events: kind 166 (the number of changes), one kind 167 per change in path order and kind 168; kinds 173 and
 * 174 while the new revision is made; kind 169, kind 170 once a second while pushing and kind 171; last, kind
 * 172 with the new revision.
 *
 * Errors: "Branch behind latest revision", "Branch divergent from remote", "Invalid head", "Branch was moved
 * before being pushed ...", "pushing fragments to remote: ...".
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_restore(const drav_globals_t *globals,
    const DravRevisionRestoreArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_restore: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_restore_async(const drav_globals_t *globals,
    const DravRevisionRestoreArgs *args, uint64_t user_data, DravCallback callback);

/* drav_revision_revert: applies the inverse of a revision's changes. */
typedef struct DravRevisionRevertArgs {
  DravString revision; /* revision specifier of the revision to revert */
  DravString message; /* commit message of the revert revision, used unchanged */
  uint8_t no_commit; /* 1: the changes stay staged */
} DravRevisionRevertArgs;

/*
 * Applies the inverse of a revision's changes to the working copy, three ways as a merge does: the new
 * revision has the current revision as its only parent and "reverted-from" in its metadata. Without conflicts
 * it is committed with `message` (not with `no_commit`); with conflicts it stays in progress, like a merge
 * with conflicts, for the revert resolve calls, drav_revision_commit or drav_revision_revert_abort.
 *
 * Events: kind 55 when it starts, kinds 178 and 177 while files are written, kind 56 when the changes are
 * staged (with `conflict` 1 when paths are left in conflict), one kind 61 per conflicting path; when it is
 * committed, the commit's events (kinds 156 to 159).
 *
 * Errors: "Cannot merge with staged state" when changes are staged; "A merge is already in progress: ..." (or
 * "A revert is already in progress: ...") naming the ways out; "resolving revert revision: ..." for a
 * revision that is not found.
 *
 * Returns: 0 when the revert was applied, whether committed or left with conflicts (the kind 56 event tells
 * which); 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_revert(const drav_globals_t *globals,
    const DravRevisionRevertArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_revert: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_revert_async(const drav_globals_t *globals,
    const DravRevisionRevertArgs *args, uint64_t user_data, DravCallback callback);

/* drav_revision_revert_abort: abandons the revert in progress. */
typedef struct DravRevisionRevertAbortArgs {
  uint8_t reserved; /* no fields: never read, the pointer may be null */
} DravRevisionRevertAbortArgs;

/*
 * Gives up the revert in progress: the working tree and the staged state go back to the current revision, the
 * conflict side files are removed and the paths that were marked dirty before the revert are marked dirty
 * again.
 *
 * Events: kind 57, then kind 58 when done.
 *
 * Errors: "No merge is in progress"; "Invalid merge type" when a merge or cherry pick is in progress instead.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_revert_abort(const drav_globals_t *globals,
    const DravRevisionRevertAbortArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_revert_abort: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_revert_abort_async(const drav_globals_t *globals,
    const DravRevisionRevertAbortArgs *args, uint64_t user_data, DravCallback callback);

/* drav_revision_revert_resolve: marks paths of the revert resolved. */
typedef struct DravRevisionRevertResolveArgs {
  DravStringArray paths; /* paths of the revert to act on, handed to the operation unchanged */
} DravRevisionRevertResolveArgs;

/*
 * Marks conflicted files of the revert in progress resolved, as drav_branch_merge_resolve does for a merge.
 * An empty `paths` stands for every conflicted file. Paths are skip-and-report.
 *
 * Events: one kind 59 per file marked resolved, then kind 60; kind 130 for each path skipped.
 *
 * Errors: "No merge is in progress"; "Invalid merge type"; "No conflict to resolve".
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_revert_resolve(const drav_globals_t *globals,
    const DravRevisionRevertResolveArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_revert_resolve: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_revert_resolve_async(const drav_globals_t *globals,
    const DravRevisionRevertResolveArgs *args, uint64_t user_data, DravCallback callback);

/* drav_revision_revert_resolve_mine: stages paths with the working copy's side. */
typedef struct DravRevisionRevertResolveMineArgs {
  DravStringArray paths; /* paths of the revert to act on, handed to the operation unchanged */
} DravRevisionRevertResolveMineArgs;

/*
 * Settles paths of the revert in progress with the working copy's side, as drav_branch_merge_resolve_mine
 * does for a merge. Paths are skip-and-report.
 *
 * Events: kind 103, kind 130 for each path skipped, kind 105 and kind 106 when something was staged.
 *
 * Errors: "No merge is in progress"; "Invalid merge type".
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_revert_resolve_mine(const drav_globals_t *globals,
    const DravRevisionRevertResolveMineArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_revert_resolve_mine: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_revert_resolve_mine_async(const drav_globals_t *globals,
    const DravRevisionRevertResolveMineArgs *args, uint64_t user_data, DravCallback callback);

/* drav_revision_revert_resolve_theirs: stages paths with the other side. */
typedef struct DravRevisionRevertResolveTheirsArgs {
  DravStringArray paths; /* paths of the revert to act on, handed to the operation unchanged */
} DravRevisionRevertResolveTheirsArgs;

/*
 * Settles paths of the revert in progress with the side the revert brings in, the content from before the
 * reverted change. Paths are skip-and-report.
 *
 * Events: kind 103, kind 130 for each path skipped, kind 105 and kind 106 when something was staged.
 *
 * Errors: "No merge is in progress"; "Invalid merge type".
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_revert_resolve_theirs(const drav_globals_t *globals,
    const DravRevisionRevertResolveTheirsArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_revert_resolve_theirs: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_revert_resolve_theirs_async(const drav_globals_t *globals,
    const DravRevisionRevertResolveTheirsArgs *args, uint64_t user_data, DravCallback callback);

/* drav_revision_revert_restart: runs the revert's merge again for the paths. */
typedef struct DravRevisionRevertRestartArgs {
  DravStringArray paths; /* paths of the revert to act on, handed to the operation unchanged */
} DravRevisionRevertRestartArgs;

/*
 * Redoes the revert for the given paths (each path exactly: a folder selects nothing), discarding what was
 * done to them since, conflicts written again as the revert wrote them.
 *
 * Events: kind 130 for each path it cannot use; kinds 177 and 178 while files are written.
 *
 * Errors: "No merge is in progress"; "Invalid merge type".
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_revert_restart(const drav_globals_t *globals,
    const DravRevisionRevertRestartArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_revert_restart: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_revert_restart_async(const drav_globals_t *globals,
    const DravRevisionRevertRestartArgs *args, uint64_t user_data, DravCallback callback);

/* drav_revision_revert_unresolve: marks paths of the revert unresolved. */
typedef struct DravRevisionRevertUnresolveArgs {
  DravStringArray paths; /* paths of the revert to act on, handed to the operation unchanged */
} DravRevisionRevertUnresolveArgs;

/*
 * Returns resolved files of the revert in progress to conflicts, as drav_branch_merge_unresolve does for a
 * merge. Paths are skip-and-report.
 *
 * Events: one kind 62 per file, then kind 63; kind 130 for each path skipped.
 *
 * Errors: "No merge is in progress"; "Invalid merge type"; "No conflict to unresolve".
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_revert_unresolve(const drav_globals_t *globals,
    const DravRevisionRevertUnresolveArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_revert_unresolve: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_revert_unresolve_async(const drav_globals_t *globals,
    const DravRevisionRevertUnresolveArgs *args, uint64_t user_data, DravCallback callback);

/* drav_revision_sync: brings the working copy to a revision of its branch. */
typedef struct DravRevisionSyncArgs {
  DravString revision; /* optional: the branch's latest revision */
  /*
   * copied into the sync options (and into those of the layer syncs it starts); no step of the sync decides
   * anything on it
   */
  uint8_t forward_changes;
  uint8_t reset; /* 1: a staged state does not stop the sync, and the target is written again */
  DravStringArray root_files; /* empty: the whole working copy */
  /* tags of the dependencies followed from root_files (file dependency tables) */
  DravStringArray dependency_tags;
  uint8_t dependency_recursive; /* on: dependencies are followed transitively */
  uint32_t dependency_depth_limit; /* 0: no limit */
} DravRevisionSyncArgs;

/*
 * Brings the working copy to a revision of its branch: `revision`, or the branch's latest, the server's when
 * it is ahead and follows from the working copy's. Files are written, removed and, where the working copy and
 * the server's branch parted, merged; unstaged edits are carried over where the target does not change the
 * same file. With `root_files` only those files and the dependencies that `dependency_tags` selects are
 * brought.
 *
 * Events: kind 176 once the target is decided; kinds 177 and 178 while files are written; a merge's events
 * when the sync merges; kind 179 when the working copy has reached the revision.
 *
 * Errors: "Unable to sync when there is a staged state" (not with `reset` or the globals' `force`); "Failed
 * to find revision"; "Unable to resolve history between local and remote branch"; "Synchronizing with local
 * changes failed to merge with remote revision". While a branch switch or a branch reset is unfinished, the
 * text status gives of it. A sync stopped while it wrote the tree (kind 147) is finished by the next sync,
 * which goes to the same target unless `revision` names another (which fails with the text status gives).
 * Code -1.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_revision_sync(const drav_globals_t *globals,
    const DravRevisionSyncArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_revision_sync: returns at once; the same events follow. */
DRAV_EXPORT void drav_revision_sync_async(const drav_globals_t *globals,
    const DravRevisionSyncArgs *args, uint64_t user_data, DravCallback callback);

/* -- service calls -- */

/* drav_service_start: no local service: returns 1 and delivers no event, not even the end of events. */
typedef struct DravServiceStartArgs {
  uint8_t reserved; /* no fields: never read, the pointer may be null */
} DravServiceStartArgs;

/*
 * Would start the library's service process. This platform has none: without DRAV_USE_SERVICE the call
 * delivers no event at all, not even kind 5 (do not wait for one); with DRAV_USE_SERVICE set it fails as
 * every call then does.
 *
 * Returns: 1 always.
 */
DRAV_EXPORT uint32_t drav_service_start(const drav_globals_t *globals,
    const DravServiceStartArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_service_start: returns at once; the same events follow. */
DRAV_EXPORT void drav_service_start_async(const drav_globals_t *globals,
    const DravServiceStartArgs *args, uint64_t user_data, DravCallback callback);

/* drav_service_stop: as drav_service_start. */
typedef struct DravServiceStopArgs {
  uint8_t option; /* handed to the service; not interpreted here */
} DravServiceStopArgs;

/*
 * Would stop the library's service process; as drav_service_start, it delivers no event without
 * DRAV_USE_SERVICE.
 *
 * Returns: 1 always.
 */
DRAV_EXPORT uint32_t drav_service_stop(const drav_globals_t *globals,
    const DravServiceStopArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_service_stop: returns at once; the same events follow. */
DRAV_EXPORT void drav_service_stop_async(const drav_globals_t *globals,
    const DravServiceStopArgs *args, uint64_t user_data, DravCallback callback);

/* -- shared_store calls -- */

/* drav_shared_store_create: creates a shared store for one remote. */
typedef struct DravSharedStoreCreateArgs {
  /*
   * Remote the store serves; one trailing "/" is dropped. Unless the globals record's offline flag is on, the
   * remote is connected first, and the call fails with "Failed to connect to remote URL {}" when it cannot be
   * reached.
   */
  DravString remote_url;
  DravString path; /* optional: the remote's suggested directory */
  uint8_t make_default; /* 1: recorded as the remote's default shared store */
} DravSharedStoreCreateArgs;

/*
 * Creates a shared store for one remote: a folder "shared_store" that several working copies of that remote's
 * repositories can keep their content in (`use_shared_store` of clone and create), under `path` or the
 * remote's suggested folder. With `make_default` it becomes the remote's default shared store in the global
 * configuration. Opens no repository.
 *
 * Events: kind 188 with the store's folder.
 *
 * Errors: "Failed to connect to remote URL URL: ..." (not with the globals' `offline` flag); "Found existing
 * shared store at FOLDER" (the globals' `force` flag replaces it); "failed to make default shared store
 * path".
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_shared_store_create(const drav_globals_t *globals,
    const DravSharedStoreCreateArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_shared_store_create: returns at once; the same events follow. */
DRAV_EXPORT void drav_shared_store_create_async(const drav_globals_t *globals,
    const DravSharedStoreCreateArgs *args, uint64_t user_data, DravCallback callback);

/* drav_shared_store_info: the shared-store settings (kind 189). */
typedef struct DravSharedStoreInfoArgs {
  uint8_t reserved; /* no fields: never read, the pointer may be null */
} DravSharedStoreInfoArgs;

/*
 * Reports the default shared stores of the global configuration, one per remote, and whether shared stores
 * are used automatically.
 *
 * Events: one kind 189.
 *
 * Errors: "loading global config: ..." when the global configuration cannot be read.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_shared_store_info(const drav_globals_t *globals,
    const DravSharedStoreInfoArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_shared_store_info: returns at once; the same events follow. */
DRAV_EXPORT void drav_shared_store_info_async(const drav_globals_t *globals,
    const DravSharedStoreInfoArgs *args, uint64_t user_data, DravCallback callback);

/* drav_shared_store_set_use_automatically: turns the automatic use of shared stores on or off. */
typedef struct DravSharedStoreSetUseAutomaticallyArgs {
  /*
   * Loads global.toml under its file lock and saves it with use_shared_store_automatically set to true when
   * on, and with the setting removed (automatic use off) when off.
   */
  uint8_t enabled;
} DravSharedStoreSetUseAutomaticallyArgs;

/*
 * Turns the automatic use of shared stores on or off in the global configuration: while it is on, a clone or
 * create of a remote that has a default shared store keeps its content there.
 *
 * Errors: "loading global config: ..."; "saving global config: ...".
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_shared_store_set_use_automatically(const drav_globals_t *globals,
    const DravSharedStoreSetUseAutomaticallyArgs *args, uint64_t user_data, DravCallback callback);
/*
 * The asynchronous form of drav_shared_store_set_use_automatically: returns at once; the same events follow.
 */
DRAV_EXPORT void drav_shared_store_set_use_automatically_async(const drav_globals_t *globals,
    const DravSharedStoreSetUseAutomaticallyArgs *args, uint64_t user_data, DravCallback callback);

/* -- storage calls -- */

/* drav_storage_close: ends a handle; its stores are flushed in the background. */
typedef struct DravStorageCloseArgs {
  DravStore handle; /* handle to end */
} DravStorageCloseArgs;

/*
 * Ends a storage handle: no later call may use it, and its stores are flushed in the background
 * (drav_repository_flush waits for that).
 *
 * Errors: "invalid arguments: storage handle is unknown or already closed" (code 1).
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_storage_close(const drav_globals_t *globals,
    const DravStorageCloseArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_storage_close: returns at once; the same events follow. */
DRAV_EXPORT void drav_storage_close_async(const drav_globals_t *globals,
    const DravStorageCloseArgs *args, uint64_t user_data, DravCallback callback);

/* drav_storage_copy: copies content between partitions (kind 197 per item). */
typedef struct DravStorageCopyArgs {
  DravStore handle; /* open handle */
  DravStorageCopyItemArray items; /* the copies to make; copied element by element as plain bytes */
} DravStorageCopyArgs;

/*
 * Copies stored content between partitions of the handle's stores, one item at a time; each item reports its
 * own result, and the call fails when any item failed.
 *
 * Events: one kind 197 per item, with its code (DRAV_STORAGE_DONE, ... DRAV_STORAGE_SLOW_DOWN).
 *
 * Errors: "invalid arguments: storage handle is unknown or has been closed" (code 1); "N/M copy items failed"
 * when items failed (code 1 when the worst item code is DRAV_STORAGE_INVALID_ITEM, else -1).
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_storage_copy(const drav_globals_t *globals,
    const DravStorageCopyArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_storage_copy: returns at once; the same events follow. */
DRAV_EXPORT void drav_storage_copy_async(const drav_globals_t *globals,
    const DravStorageCopyArgs *args, uint64_t user_data, DravCallback callback);

/* drav_storage_flush: flushes the handle's stores. */
typedef struct DravStorageFlushArgs {
  DravStore handle; /* open handle */
} DravStorageFlushArgs;

/*
 * Flushes the handle's stores, so that what was put through it is durable when the call returns.
 *
 * Errors: "invalid arguments: storage handle is unknown or has been closed" (code 1); "immutable store flush:
 * ..." and "mutable store flush: ..." when a flush fails.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_storage_flush(const drav_globals_t *globals,
    const DravStorageFlushArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_storage_flush: returns at once; the same events follow. */
DRAV_EXPORT void drav_storage_flush_async(const drav_globals_t *globals,
    const DravStorageFlushArgs *args, uint64_t user_data, DravCallback callback);

/* drav_storage_get: reads content as events (kinds 193, 194, 195 per item). */
typedef struct DravStorageGetArgs {
  DravStore handle; /* open handle */
  DravStorageGetItemArray items; /* the reads; copied element by element as plain bytes */
} DravStorageGetArgs;

/*
 * Reads stored content by address, delivering it as events: whole, or with `streaming` in chunks as they
 * arrive; content only on the handle's remote is fetched (and kept locally with `local_cache`). Each item
 * reports its own result; the call fails when any item failed.
 *
 * Events: per item, kind 193 with the content's size, kind 194 for each chunk (one for the whole content
 * without `streaming`; the bytes are valid only during the callback), then kind 195 with the item's code. A
 * failed item sends kind 195 alone.
 *
 * Errors: "invalid arguments: storage handle is unknown or has been closed" (code 1); "N/M get items failed"
 * when items failed (code 1 when the worst item code is DRAV_STORAGE_INVALID_ITEM, else -1).
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_storage_get(const drav_globals_t *globals,
    const DravStorageGetArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_storage_get: returns at once; the same events follow. */
DRAV_EXPORT void drav_storage_get_async(const drav_globals_t *globals,
    const DravStorageGetArgs *args, uint64_t user_data, DravCallback callback);

/* drav_storage_get_file: writes content into files (kind 195 per item). */
typedef struct DravStorageGetFileArgs {
  DravStore handle; /* open handle */
  DravStorageGetFileItemArray items; /* the reads; copied element by element, path copied as a string */
} DravStorageGetFileArgs;

/*
 * Reads stored content by address into files: each file is written under a temporary name and renamed into
 * place. Each item reports its own result; the call fails when any item failed.
 *
 * Events: one kind 195 per item, with its code.
 *
 * Errors: as drav_storage_get ("N/M get_file items failed").
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_storage_get_file(const drav_globals_t *globals,
    const DravStorageGetFileArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_storage_get_file: returns at once; the same events follow. */
DRAV_EXPORT void drav_storage_get_file_async(const drav_globals_t *globals,
    const DravStorageGetFileArgs *args, uint64_t user_data, DravCallback callback);

/* drav_storage_get_metadata: describes stored objects (kind 196 per item). */
typedef struct DravStorageGetMetadataArgs {
  DravStore handle; /* open handle */
  DravStorageGetMetadataItemArray items; /* the queries; copied as plain bytes */
} DravStorageGetMetadataArgs;

/*
 * Describes stored objects: the record the local store (or, for an object it lacks, the remote) holds for
 * each address. Each item reports its own result; the call fails when any item failed.
 *
 * Events: one kind 196 per item, with its code (DRAV_STORAGE_NOT_FOUND for an object neither holds).
 *
 * Errors: as drav_storage_get ("N/M get_metadata items failed").
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_storage_get_metadata(const drav_globals_t *globals,
    const DravStorageGetMetadataArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_storage_get_metadata: returns at once; the same events follow. */
DRAV_EXPORT void drav_storage_get_metadata_async(const drav_globals_t *globals,
    const DravStorageGetMetadataArgs *args, uint64_t user_data, DravCallback callback);

/* drav_storage_obliterate: removes content from the stores (kind 198 per item). */
typedef struct DravStorageObliterateArgs {
  DravStore handle; /* open handle */
  DravStorageObliterateItemArray items; /* the removals; copied as plain bytes */
} DravStorageObliterateArgs;

/*
 * Removes stored objects from the handle's local stores, and from the remote's when the handle has one. Each
 * item reports its own result; the call fails when any item failed.
 *
 * Events: one kind 198 per item, with what each side did.
 *
 * Errors: as drav_storage_get ("N/M obliterate items failed").
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_storage_obliterate(const drav_globals_t *globals,
    const DravStorageObliterateArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_storage_obliterate: returns at once; the same events follow. */
DRAV_EXPORT void drav_storage_obliterate_async(const drav_globals_t *globals,
    const DravStorageObliterateArgs *args, uint64_t user_data, DravCallback callback);

/*
 * drav_storage_open: opens the stores of a repository directory, or makes them in memory; reports the handle
 * (kind 191).
 */
typedef struct DravStorageOpenArgs {
  DravString repository_path; /* empty: stores in memory */
  uint8_t in_memory; /* 1 exactly when repository_path is empty */
  DravStorageRemoteConfig remote_config; /* read only when has_remote_config is not 0 */
  uint8_t has_remote_config; /* not 0: the handle is bound to the remote of remote_config */
  uint64_t cache_target_bytes; /* with globals storage_cache; 0: 1 GiB */
  uint64_t cache_target_fragments; /* with globals storage_cache; 0: 1048576 */
} DravStorageOpenArgs;

/*
 * Opens the stores of a repository folder (`repository_path`, which must hold a `.drav` folder), or makes
 * stores in memory (`in_memory`), optionally bound to a remote, and hands out a handle for the other storage
 * calls. The handle keeps the repository open in this process until drav_storage_close. With the globals'
 * `storage_cache` the local stores are an evicting cache of `cache_target_bytes` and
 * `cache_target_fragments`.
 *
 * Events: kind 191 with the handle.
 *
 * Errors: "invalid arguments: no drav repository at PATH (missing ...)"; "invalid arguments: ..." for a
 * `repository_path` and `in_memory` that disagree, a remote without a URL, or the globals' `local` and
 * `remote` both set (code 1); "loading repository config: ...".
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_storage_open(const drav_globals_t *globals,
    const DravStorageOpenArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_storage_open: returns at once; the same events follow. */
DRAV_EXPORT void drav_storage_open_async(const drav_globals_t *globals,
    const DravStorageOpenArgs *args, uint64_t user_data, DravCallback callback);

/* drav_storage_put: writes each item's bytes as content (kind 192 per item). */
typedef struct DravStoragePutArgs {
  DravStore handle; /* open handle */
  DravStoragePutItemArray items; /* the writes; copied as plain bytes */
} DravStoragePutArgs;

/*
 * Writes each item's bytes as content: chunked, compressed and stored in the item's partition, under an
 * address made of its hash and `context`; with `remote_write` also on the handle's remote. The bytes are read
 * in place while the call runs (see Records and their memory). Each item reports its own result; the call
 * fails when any item failed.
 *
 * Events: one kind 192 per item, with its address and code.
 *
 * Errors: as drav_storage_get ("N/M put items failed").
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_storage_put(const drav_globals_t *globals,
    const DravStoragePutArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_storage_put: returns at once; the same events follow. */
DRAV_EXPORT void drav_storage_put_async(const drav_globals_t *globals,
    const DravStoragePutArgs *args, uint64_t user_data, DravCallback callback);

/* drav_storage_put_file: writes each item's file as content (kind 192 per item). */
typedef struct DravStoragePutFileArgs {
  DravStore handle; /* open handle */
  DravStoragePutFileItemArray items; /* the writes; copied element by element, path copied as a string */
} DravStoragePutFileArgs;

/*
 * Writes each item's file as content, as drav_storage_put writes bytes. Each item reports its own result; the
 * call fails when any item failed.
 *
 * Events: one kind 192 per item, with its address and code (DRAV_STORAGE_INVALID_ITEM for a path that is
 * missing or not a regular file).
 *
 * Errors: as drav_storage_get ("N/M put_file items failed").
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_storage_put_file(const drav_globals_t *globals,
    const DravStoragePutFileArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_storage_put_file: returns at once; the same events follow. */
DRAV_EXPORT void drav_storage_put_file_async(const drav_globals_t *globals,
    const DravStoragePutFileArgs *args, uint64_t user_data, DravCallback callback);

/* drav_storage_upload: sends content from the local store to the remote (kind 199 per item). */
typedef struct DravStorageUploadArgs {
  DravStore handle; /* open handle, opened with a remote */
  DravStorageUploadItemArray items; /* the uploads; copied as plain bytes */
} DravStorageUploadArgs;

/*
 * Sends stored objects from the handle's local stores to its remote; an object the remote already holds is
 * skipped. The handle must have been opened with a remote. Each item reports its own result; the call fails
 * when any item failed.
 *
 * Events: one kind 199 per item, with `skipped` 1 when nothing had to be sent.
 *
 * Errors: as drav_storage_get ("N/M upload items failed"); uploads are refused with the globals' `offline`
 * flag.
 *
 * Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1).
 */
DRAV_EXPORT uint32_t drav_storage_upload(const drav_globals_t *globals,
    const DravStorageUploadArgs *args, uint64_t user_data, DravCallback callback);
/* The asynchronous form of drav_storage_upload: returns at once; the same events follow. */
DRAV_EXPORT void drav_storage_upload_async(const drav_globals_t *globals,
    const DravStorageUploadArgs *args, uint64_t user_data, DravCallback callback);

/* ---- end of argument records and calls ---- */

#ifdef __cplusplus
}
#endif

#endif /* DRAV_H */
