/*
 * The public C interface of libdrav. Plain C99; the only header callers include.
 *
 * Every call exists in a blocking form `drav_<family>_<call>` and an asynchronous form
 * `drav_<family>_<call>_async`. Both take, in this order: the globals record, the call's
 * argument record, a user-data word and a callback. Results, progress, log lines and errors
 * reach the caller only as events passed to the callback, one at a time and in order, on a
 * library thread (never on the thread that called a blocking form). The last event of every
 * call is kind 5 (end of events); after it the callback is never called again for that call.
 *
 * Both records are copied before a call function returns, so the caller may free or change
 * them as soon as it has returned. Event records and everything inside them belong to the
 * library and are valid only during the callback that receives them.
 *
 * The blocking form returns the status word (0 success, 1 failure) after the end-of-events
 * event has been delivered. It must not be called from a library thread (inside a callback
 * only `_async` forms may be called).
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

/* ---------------------------------------------------------------------------------------- */
/* The globals record: the first argument of every call (120 bytes)                         */
/* ---------------------------------------------------------------------------------------- */

typedef struct drav_globals_t {
  DravString repository_path; /* working tree; empty: the current directory */
  DravString client_id;       /* empty: a fresh random identifier for this call */
  DravString identity;        /* empty: the configured or cached identity */
  uint8_t force;
  uint8_t offline;
  uint8_t local;
  uint8_t remote;
  uint8_t realize_flag;
  uint8_t reserved_53;
  uint32_t connect_setting;
  uint32_t search_limit; /* 0: no limit given */
  uint8_t search_nearest;
  uint8_t storage_cache;
  uint8_t in_memory;
  uint64_t file_parallel_limit; /* 0: 10000 */
  uint64_t reserved_80;
  uint64_t compress_task_limit; /* 0: no limit */
  uint8_t keep_alive;
  uint64_t keep_alive_seconds; /* 0: 10 */
  uint8_t post_command_flush;
  uint8_t reserved_113;
} drav_globals_t;

/* ---------------------------------------------------------------------------------------- */
/* Events                                                                                   */
/* ---------------------------------------------------------------------------------------- */

#define DRAV_EVENT_ERROR 1u
#define DRAV_EVENT_COMPLETION 2u
#define DRAV_EVENT_METADATA 3u
#define DRAV_EVENT_LOG 4u
#define DRAV_EVENT_END 5u
#define DRAV_EVENT_PROGRESS 178u

/* Kind 1: a failure. `code` is -1 when the error's kind has no code of its own. */
typedef struct DravErrorEventData {
  int32_t code;
  DravString message;
} DravErrorEventData;

/* Kind 2: the call's status word, the same value the blocking form returns. */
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

/* Kind 3: one metadata entry. */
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

/* Kind 4: one log line of the call. */
typedef struct DravLogEventData {
  uint32_t level;
  uint64_t time_ms; /* milliseconds since the Unix epoch, UTC */
  DravString target;
  DravString message;
} DravLogEventData;

/* Kind 5: end of events; `zero` is always 0. */
typedef struct DravEndEventData {
  uint32_t zero;
} DravEndEventData;

/*
 * The event record (280 bytes): the kind, then the payload record of that kind from offset 8.
 * Payload records of the operations' own kinds are declared beside their calls.
 */
typedef struct DravEvent {
  uint32_t kind;
  union {
    DravErrorEventData error;
    DravCompletionEventData completion;
    DravMetadataEventData metadata;
    DravLogEventData log;
    DravEndEventData end;
    uint64_t raw[34];
  } data;
} DravEvent;
typedef DravEvent drav_event_t;

/* The caller's callback: the event (valid only during the call) and the user-data word. */
typedef void (*DravCallback)(const DravEvent *event, uint64_t user_data);

/* ---------------------------------------------------------------------------------------- */
/* Process-wide calls                                                                       */
/* ---------------------------------------------------------------------------------------- */

/* The library version text, static for the life of the process; never freed by the caller. */
DRAV_EXPORT const char *drav_version(void);

/* The library's per-user folder, made on the first call and kept for the life of the process;
 * the empty string when there is no home directory. Never freed by the caller. */
DRAV_EXPORT const char *drav_user_directory(void);

/* The kind of an event: its first 32-bit field. */
DRAV_EXPORT uint32_t drav_event_type(const DravEvent *event);

/* Sets the total thread limit of the library's runtime and compute pool once, before they are
 * built. 0 when stored, 1 when a limit had already been set. */
DRAV_EXPORT uint32_t drav_set_thread_limit(uint64_t limit);

/* The caller's memory allocator. Sizes and alignments are byte counts; null means failure. */
typedef void *(*DravAllocFn)(uint64_t alignment, uint64_t size);
typedef void *(*DravAllocZeroedFn)(uint64_t alignment, uint64_t size);
typedef void *(*DravReallocFn)(void *ptr, uint64_t alignment, uint64_t new_size);
typedef void (*DravDeallocFn)(void *ptr);

/* Installs the caller's allocator for all of the library's memory. Succeeds (0) only before
 * the library's first allocation and only once; 1 otherwise. */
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

/* Switches logging on: log lines reach the callbacks of calls (and the log files when asked).
 * Always returns 0. */
DRAV_EXPORT uint32_t drav_log_configure(const DravLogConfigureArgs *config);

/* Ends the library's use: closes storage handles, waits for their flushes, drops cached
 * connections and stops the runtime. Calls made afterwards start it again. Returns 0. */
DRAV_EXPORT uint32_t drav_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif /* DRAV_H */
