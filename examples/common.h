/* What the examples share: a DravString from C text, a hexadecimal print of hashes, an event
 * callback's report of errors, and a check that ends the program when a call failed. Each
 * example is one C file with this header beside it, built against the installed libdrav. */
#ifndef DRAV_EXAMPLES_COMMON_H
#define DRAV_EXAMPLES_COMMON_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <drav.h>

/* The examples take folders and values, never options: --help prints the usage line and ends
 * the program with 0; any other argument that starts with "-", or a wrong count of arguments,
 * ends it with the usage line and 2. */
static inline void read_arguments(int argc, char **argv, int wanted, const char *usage) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      printf("usage: %s %s\n", argv[0], usage);
      exit(0);
    }
    if (argv[i][0] == '-') {
      fprintf(stderr, "%s: unknown option \"%s\"\nusage: %s %s\n", argv[0], argv[i], argv[0], usage);
      exit(2);
    }
  }
  if (argc != wanted + 1) {
    fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    exit(2);
  }
}

/* Strings passed in are length-counted and need no terminator. */
static inline DravString text(const char *s) {
  DravString out = {s, strlen(s)};
  return out;
}

static inline void print_hex(const uint8_t *bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) printf("%02x", bytes[i]);
}

/* Every failed call delivers an error event (kind 1) before its completion. */
static inline void print_error(const DravEvent *event) {
  if (event->kind == DRAV_EVENT_ERROR)
    fprintf(stderr, "error %d: %.*s\n", event->data.error.code, (int)event->data.error.message.len,
            event->data.error.message.ptr);
}

static inline void print_error_callback(const DravEvent *event, uint64_t user_data) {
  (void)user_data;
  print_error(event);
}

/* The blocking forms return 0 on success; any other status word is a failure. */
static inline void check(const char *what, uint32_t status) {
  if (status != 0) {
    fprintf(stderr, "%s failed with status %u\n", what, status);
    exit(1);
  }
}

static inline void write_text(const char *root, const char *relative, const char *content) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", root, relative);
  FILE *f = fopen(path, "wb");
  if (!f || fputs(content, f) < 0 || fclose(f) != 0) {
    fprintf(stderr, "cannot write %s\n", path);
    exit(1);
  }
}

/* Stages everything under the working tree's root (a scan finds new and changed files) and
 * commits it with `message`. */
static inline void commit_all(const drav_globals_t *globals, const char *root, const char *message, DravCallback callback,
                       uint64_t user_data) {
  DravString everything[1];
  everything[0] = text(root);
  DravFileStageArgs stage;
  memset(&stage, 0, sizeof stage);
  stage.paths.ptr = everything;
  stage.paths.len = 1;
  stage.scan = 1;
  check("stage", drav_file_stage(globals, &stage, user_data, callback));
  DravRevisionCommitArgs commit;
  memset(&commit, 0, sizeof commit);
  commit.message = text(message);
  check("commit", drav_revision_commit(globals, &commit, user_data, callback));
}

#endif
