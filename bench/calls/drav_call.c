/*
 * One blocking call through drav.h, the way a tool built on the library runs: the process
 * starts, makes its one call on the repository named by its first argument and exits with the
 * call's status. The benchmark beside it starts this program once per measured call, and
 * runs the very same calls in its own process through `drav_call_run`.
 *
 *   drav_call REPOSITORY create NAME        repository create on disk alone
 *   drav_call REPOSITORY stage PATH         stage PATH, walked on disk (scan)
 *   drav_call REPOSITORY commit MESSAGE     commit the staged state
 *   drav_call REPOSITORY status             status of the staged state and the working tree
 *   drav_call REPOSITORY branch NAME        create a branch and make it current
 *   drav_call REPOSITORY switch NAME        switch the working copy to a branch
 *   drav_call REPOSITORY history LENGTH     history of the current branch (0: the whole chain)
 *   drav_call REPOSITORY merge NAME MESSAGE merge a branch into the current one and commit
 *   drav_call REPOSITORY reset REVISION     make a revision of the current branch its latest
 *   drav_call REPOSITORY realize            restore the whole working tree from the staged state
 *   drav_call - version                     print the library's version (no repository)
 *
 * Every call sets the globals' `offline` and `local` flags: the repositories live on disk alone.
 * Errors are written to standard error; the exit status is 0 on success, 1 on a failed call and
 * 2 on a wrong command line.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "drav.h"

static DravString text(const char *s) {
  DravString r;
  r.ptr = s;
  r.len = strlen(s);
  return r;
}

static void on_event(const DravEvent *event, uint64_t user_data) {
  (void)user_data;
  if (event->kind == DRAV_EVENT_ERROR)
    fprintf(stderr, "drav_call: %.*s\n", (int)event->data.error.message.len, event->data.error.message.ptr);
}

static int usage(void) {
  fprintf(stderr, "usage: drav_call REPOSITORY create|stage|commit|status|branch|switch|history|merge|reset|realize [ARGS] | drav_call - version\n");
  return 2;
}

/* argv[0] is the repository folder, argv[1] the call, the rest its arguments. */
int drav_call_run(int argc, char **argv) {
  if (argc < 2) return usage();
  drav_globals_t globals;
  memset(&globals, 0, sizeof globals);
  globals.repository_path = text(argv[0]);
  globals.offline = 1;
  globals.local = 1;
  const char *op = argv[1];
  const int extra = argc - 2;
  char **arg = argv + 2;
  uint32_t status;
  if (strcmp(op, "version") == 0 && extra == 0) {
    printf("drav %s\n", drav_version());
    status = 0;
  } else if (strcmp(op, "create") == 0 && extra == 1) {
    DravRepositoryCreateArgs args;
    memset(&args, 0, sizeof args);
    args.repository_url = text(arg[0]);
    status = drav_repository_create(&globals, &args, 0, on_event);
  } else if (strcmp(op, "stage") == 0 && extra == 1) {
    DravString paths[1];
    paths[0] = text(arg[0]);
    DravFileStageArgs args;
    memset(&args, 0, sizeof args);
    args.paths.ptr = paths;
    args.paths.len = 1;
    args.scan = 1;
    status = drav_file_stage(&globals, &args, 0, on_event);
  } else if (strcmp(op, "commit") == 0 && extra == 1) {
    DravRevisionCommitArgs args;
    memset(&args, 0, sizeof args);
    args.message = text(arg[0]);
    status = drav_revision_commit(&globals, &args, 0, on_event);
  } else if (strcmp(op, "status") == 0 && extra == 0) {
    DravRepositoryStatusArgs args;
    memset(&args, 0, sizeof args);
    args.staged = 1;
    args.scan = 1;
    status = drav_repository_status(&globals, &args, 0, on_event);
  } else if (strcmp(op, "branch") == 0 && extra == 1) {
    DravBranchCreateArgs args;
    memset(&args, 0, sizeof args);
    args.branch = text(arg[0]);
    status = drav_branch_create(&globals, &args, 0, on_event);
  } else if (strcmp(op, "switch") == 0 && extra == 1) {
    DravBranchSwitchArgs args;
    memset(&args, 0, sizeof args);
    args.branch = text(arg[0]);
    status = drav_branch_switch(&globals, &args, 0, on_event);
  } else if (strcmp(op, "history") == 0 && extra == 1) {
    DravRevisionHistoryArgs args;
    memset(&args, 0, sizeof args);
    const unsigned long length = strtoul(arg[0], NULL, 10);
    args.length = length == 0 || length > UINT32_MAX ? UINT32_MAX : (uint32_t)length;
    status = drav_revision_history(&globals, &args, 0, on_event);
  } else if (strcmp(op, "merge") == 0 && extra == 2) {
    DravBranchMergeStartArgs args;
    memset(&args, 0, sizeof args);
    args.branch = text(arg[0]);
    args.message = text(arg[1]);
    status = drav_branch_merge_start(&globals, &args, 0, on_event);
  } else if (strcmp(op, "reset") == 0 && extra == 1) {
    DravBranchResetArgs args;
    memset(&args, 0, sizeof args);
    args.revision = text(arg[0]);
    status = drav_branch_reset(&globals, &args, 0, on_event);
  } else if (strcmp(op, "realize") == 0 && extra == 0) {
    DravString paths[1];
    paths[0] = text(argv[0]);
    DravFileResetArgs args;
    memset(&args, 0, sizeof args);
    args.paths.ptr = paths;
    args.paths.len = 1;
    status = drav_file_reset(&globals, &args, 0, on_event);
  } else {
    return usage();
  }
  return status == 0 ? 0 : 1;
}

#ifdef DRAV_CALL_MAIN
int main(int argc, char **argv) { return drav_call_run(argc - 1, argv + 1); }
#endif
