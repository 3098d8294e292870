/* Two working copies of one repository on a remote: the first creates the repository there,
 * commits a file and pushes its branch; the second clones it, finds the file, changes it and
 * pushes, then commits once more offline, as it would while the remote is away, and pushes
 * that later; the first syncs and reads both changes. The user must be signed in to the
 * remote (see sign_in.c).
 *
 *   clone_push <repository URL, e.g. grpcs://drav.example.com/game> <user id> <folder> <folder> */
#include "common.h"

static void on_event(const DravEvent *event, uint64_t user_data) {
  (void)user_data;
  print_error(event);
  if (event->kind == DRAV_EVENT_BRANCH_PUSHED) printf("  pushed\n");
  if (event->kind == DRAV_EVENT_REPOSITORY_CLONE_DONE) printf("  cloned\n");
}

static drav_globals_t copy_at(const char *folder, const char *user) {
  drav_globals_t globals;
  memset(&globals, 0, sizeof globals);
  globals.repository_path = text(folder);
  globals.identity = text(user); /* the signed-in user the calls act as */
  globals.content_cache = 1;      /* keep what is fetched from the remote: no second download */
  return globals;
}

static void push(const drav_globals_t *globals) {
  DravBranchPushArgs args;
  memset(&args, 0, sizeof args); /* the current branch */
  check("push", drav_branch_push(globals, &args, 0, on_event));
}

static void print_file(const char *root, const char *relative) {
  char path[4096], line[256];
  snprintf(path, sizeof path, "%s/%s", root, relative);
  FILE *f = fopen(path, "rb");
  if (!f || !fgets(line, sizeof line, f)) {
    fprintf(stderr, "cannot read %s\n", path);
    exit(1);
  }
  fclose(f);
  printf("  %s: %s", path, line);
}

int main(int argc, char **argv) {
  read_arguments(argc, argv, 4, "<repository URL> <user id> <folder> <folder>");
  const char *url = argv[1];
  const drav_globals_t first = copy_at(argv[3], argv[2]), second = copy_at(argv[4], argv[2]);

  printf("first copy: create, commit, push\n");
  DravRepositoryCreateArgs create;
  memset(&create, 0, sizeof create);
  create.repository_url = text(url);
  check("create", drav_repository_create(&first, &create, 0, on_event));
  write_text(argv[3], "level.txt", "a level with one room\n");
  commit_all(&first, argv[3], "The first level", on_event, 0);
  push(&first);

  printf("second copy: clone, change, push\n");
  DravRepositoryCloneArgs clone;
  memset(&clone, 0, sizeof clone);
  clone.repository_url = text(url);
  check("clone", drav_repository_clone(&second, &clone, 0, on_event));
  print_file(argv[4], "level.txt");
  write_text(argv[4], "level.txt", "a level with two rooms\n");
  commit_all(&second, argv[4], "A second room", on_event, 0);
  push(&second);

  printf("second copy: commit offline, push later\n");
  drav_globals_t away = second;
  away.offline = 1; /* no connection: the commit keeps its content for the next push */
  write_text(argv[4], "notes.txt", "written without the remote\n");
  commit_all(&away, argv[4], "Notes", on_event, 0);
  push(&second);

  printf("first copy: sync\n");
  DravRevisionSyncArgs sync;
  memset(&sync, 0, sizeof sync); /* to the branch's latest revision on the remote */
  check("sync", drav_revision_sync(&first, &sync, 0, on_event));
  print_file(argv[3], "level.txt");
  print_file(argv[3], "notes.txt");
  return 0;
}
