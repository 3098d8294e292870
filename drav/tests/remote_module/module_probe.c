/* A program on drav.h and libdrav.so alone, as an outside tool is: it runs calls and reports,
 * from inside the calls' callbacks, which of the libraries that only remote calls need are
 * mapped into the process at that moment.
 *
 *   module_probe local <folder> [<file>]         create a repository there (on disk alone), put
 *                                                the file (empty) in it when one is named, then
 *                                                its status
 *   module_probe remote <URL> <folder> <folder>  clone the URL into the first folder, then
 *                                                create a repository in the second
 *   module_probe status <folder>                 the status (with a scan) of the repository
 *                                                there, the process's only call
 *   module_probe stage <folder>                  the stage (with a scan) of the whole working
 *                                                tree there, the process's only call
 *
 * Each call prints "<call> status <word>"; every error event "error <code>: <message>"; every
 * remote library mapped during a call's completion "mapped <path>", and every library that is
 * loaded only when a call needs it "loaded <path>" (once a path). At exit, once the library has
 * stopped its threads, it prints every library of the compute pool then mapped,
 * "compute <path>". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "drav.h"

#ifdef VESK_SANITIZE
/* The TLS and resolver libraries a remote call loads keep a few allocations for the life of the
 * process; the leak checker is told to leave those alone. */
__attribute__((visibility("default"), used)) const char *__lsan_default_suppressions(void) {
  return "leak:libcrypto.so\nleak:libcares.so\n";
}
#endif

static const char *const kRemoteLibraries[] = {"libdrav-remote", "libgrpc", "libprotobuf", "libngtcp2",
                                               "libgnutls", "libcrypto", "libssl", "libcares", "libabsl"};
/* Loaded only as the compute pool is set up: the task library, its allocator and the thread
 * managers it looks for. */
static const char *const kComputeLibraries[] = {"libtbb", "libirml", "libiomp5", "libomp"};

/* Loaded when first needed, or built into the library: none of them is mapped by a call on ASCII
 * names that never parses a URL. */
static const char *const kOnDemandLibraries[] = {"libicuuc", "libicudata", "liburiparser", "libtomlplusplus",
                                                 "liblz4", "libxxhash"};

static int listed(const char *name, const char *const *list, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (strncmp(name, list[i], strlen(list[i])) == 0) return 1;
  return 0;
}

static char reported[64][512];
static int reported_count = 0;

/* Reports the mapped libraries of one list, each path once, under the given word. */
static void report_mapped(const char *word, const char *const *list, size_t count) {
  FILE *maps = fopen("/proc/self/maps", "r");
  char line[1024];
  if (maps == NULL) {
    printf("cannot read /proc/self/maps\n");
    return;
  }
  while (fgets(line, sizeof line, maps) != NULL) {
    const char *path = strchr(line, '/');
    if (path == NULL) continue;
    const char *name = strrchr(path, '/') + 1;
    if (!listed(name, list, count)) continue;
    char clean[512];
    snprintf(clean, sizeof clean, "%s", path);
    clean[strcspn(clean, "\n")] = '\0';
    int seen = 0;
    for (int i = 0; i < reported_count; ++i) seen |= strcmp(reported[i], clean) == 0;
    if (seen || reported_count == 64) continue;
    snprintf(reported[reported_count++], sizeof reported[0], "%s", clean);
    printf("%s %s\n", word, clean);
  }
  fclose(maps);
}

static void on_event(const DravEvent *event, uint64_t user_data) {
  (void)user_data;
  if (event->kind == DRAV_EVENT_ERROR)
    printf("error %d: %.*s\n", event->data.error.code, (int)event->data.error.message.len,
           event->data.error.message.ptr);
  if (event->kind == DRAV_EVENT_COMPLETION) {
    report_mapped("mapped", kRemoteLibraries, sizeof kRemoteLibraries / sizeof kRemoteLibraries[0]);
    report_mapped("loaded", kOnDemandLibraries, sizeof kOnDemandLibraries / sizeof kOnDemandLibraries[0]);
  }
}

static DravString text(const char *s) {
  DravString out = {s, strlen(s)};
  return out;
}

static drav_globals_t at(const char *folder) {
  drav_globals_t globals;
  memset(&globals, 0, sizeof globals);
  globals.repository_path = text(folder);
  return globals;
}

/* The globals of a call on the repository in `folder`, on disk alone. */
static drav_globals_t local_at(const char *folder) {
  drav_globals_t globals = at(folder);
  globals.offline = 1;
  globals.local = 1;
  return globals;
}

static uint32_t status_call(const char *folder) {
  const drav_globals_t globals = local_at(folder);
  DravRepositoryStatusArgs args;
  memset(&args, 0, sizeof args);
  args.scan = 1;
  uint32_t status = drav_repository_status(&globals, &args, 0, on_event);
  printf("status status %u\n", status);
  return status;
}

static uint32_t stage_call(const char *folder) {
  const drav_globals_t globals = local_at(folder);
  DravString paths[1] = {text(folder)};
  DravFileStageArgs args;
  memset(&args, 0, sizeof args);
  args.paths.ptr = paths;
  args.paths.len = 1;
  args.scan = 1;
  uint32_t status = drav_file_stage(&globals, &args, 0, on_event);
  printf("stage status %u\n", status);
  return status;
}

static uint32_t local_calls(const char *folder, const char *file) {
  const drav_globals_t globals = local_at(folder);
  DravRepositoryCreateArgs create;
  memset(&create, 0, sizeof create);
  create.repository_url = text("project");
  uint32_t status = drav_repository_create(&globals, &create, 0, on_event);
  printf("create status %u\n", status);
  if (status != 0) return status;
  if (file != NULL) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", folder, file);
    FILE *out = fopen(path, "w");
    if (out == NULL || fclose(out) != 0) {
      printf("cannot write %s\n", path);
      return 1;
    }
  }
  return status_call(folder);
}

static void report_compute_libraries(void) {
  report_mapped("compute", kComputeLibraries, sizeof kComputeLibraries / sizeof kComputeLibraries[0]);
}

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  /* Registered before the library's first call registers its own: runs after it. */
  atexit(report_compute_libraries);
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "local") == 0)
    return local_calls(argv[2], argc == 4 ? argv[3] : NULL) == 0 ? 0 : 1;
  if (argc == 3 && strcmp(argv[1], "status") == 0) return status_call(argv[2]) == 0 ? 0 : 1;
  if (argc == 3 && strcmp(argv[1], "stage") == 0) return stage_call(argv[2]) == 0 ? 0 : 1;
  if (argc == 5 && strcmp(argv[1], "remote") == 0) {
    const drav_globals_t globals = at(argv[3]);
    DravRepositoryCloneArgs clone;
    memset(&clone, 0, sizeof clone);
    clone.repository_url = text(argv[2]);
    printf("clone status %u\n", drav_repository_clone(&globals, &clone, 0, on_event));
    return local_calls(argv[4], NULL) == 0 ? 0 : 1;
  }
  fprintf(stderr,
          "usage: %s local <folder> [<file>] | remote <URL> <folder> <folder> | status <folder> | "
          "stage <folder>\n",
          argv[0]);
  return 2;
}
