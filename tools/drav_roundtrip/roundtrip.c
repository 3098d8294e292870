/* vesk-drav-roundtrip: drives libdrav through its C interface alone, the way an outside
 * program would: creates a repository in a fresh folder, writes a small project into it,
 * stages it and checks that the status reports every file as staged with its size, commits it and
 * checks that the working copy now stands on the new revision with nothing left to report, then
 * removes one file and edits another and reads both back from the revision; then branches: a
 * branch "feature" changes the scene while "main" changes the readme, switching between them
 * brings each branch's files back, and merging "feature" into "main" brings both changes together.
 * Every step prints what the library reported; the program exits nonzero at the first step that fails. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "drav.h"

/* The project the program writes, and what status must report of it. */
typedef struct Expected {
  const char *path;
  uint64_t size;
  int reported;
} Expected;

#define TEXTURE_SIZE (3u << 20)
static const char kReadme[] = "A project kept in a repository.\n";
static const char kScene[] = "{\"entities\": [\"Ball\", \"Floor\"]}\n";

typedef struct Seen {
  Expected files[3];
  unsigned staged_added;
  unsigned errors;
  unsigned status_files;
  unsigned commits;
  uint8_t revision[32];     /* kind 159: the committed revision */
  uint8_t instance_rev[32]; /* kind 143: the revision the working copy stands on */
  int message_seen;
  int verbose;
} Seen;

static const char kMessage[] = "First version of the project \xE2\x9C\x93";
static const char kFeatureScene[] = "{\"entities\": [\"Ball\", \"Floor\", \"Lamp\"]}\n";
static const char kMainReadme[] = "A project kept in a repository, now with branches.\n";

static void print_hash(const uint8_t *bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) printf("%02x", bytes[i]);
}

static DravString text(const char *s) {
  DravString out = {s, strlen(s)};
  return out;
}

static void print_string(const DravString *s) { fwrite(s->ptr, 1, (size_t)s->len, stdout); }

static void on_event(const DravEvent *event, uint64_t user_data) {
  Seen *seen = (Seen *)(uintptr_t)user_data;
  switch (event->kind) {
    case DRAV_EVENT_ERROR:
      ++seen->errors;
      printf("  error %d: ", event->data.error.code);
      print_string(&event->data.error.message);
      printf("\n");
      break;
    case DRAV_EVENT_REPOSITORY_CREATED:
      printf("  created repository \"");
      print_string(&event->data.repository_created.name);
      printf("\" at ");
      print_string(&event->data.repository_created.path);
      printf("\n");
      break;
    case DRAV_EVENT_STAGE_FILE:
      if (event->data.stage_file.action == 1) ++seen->staged_added;
      break;
    case DRAV_EVENT_COMMIT: {
      const DravRevisionCommitEventData *c = &event->data.commit;
      ++seen->commits;
      memcpy(seen->revision, c->revision, 32);
      printf("  committed revision %llu: ", (unsigned long long)c->revision_number);
      print_hash(c->revision, 32);
      printf("\n");
      break;
    }
    case DRAV_EVENT_COMMIT_COUNT: {
      const DravRevisionCommitCountData *n = &event->data.commit_count;
      printf("  %llu files written, %llu bytes\n", (unsigned long long)n->files_finished,
             (unsigned long long)n->bytes_written);
      break;
    }
    case DRAV_EVENT_METADATA: {
      const DravMetadataEventData *m = &event->data.metadata;
      if (m->value_type == DRAV_METADATA_VALUE_STRING && m->key.len == 7 && memcmp(m->key.ptr, "message", 7) == 0) {
        printf("  message: ");
        print_string(&m->value.string);
        printf("\n");
        seen->message_seen = m->value.string.len == sizeof kMessage - 1 &&
                             memcmp(m->value.string.ptr, kMessage, sizeof kMessage - 1) == 0;
      }
      break;
    }
    case DRAV_EVENT_REPOSITORY_INSTANCE:
      memcpy(seen->instance_rev, event->data.repository_instance.revision, 32);
      break;
    case DRAV_EVENT_STATUS_FILE: {
      const DravRepositoryStatusFileEventData *f = &event->data.status_file;
      ++seen->status_files;
      printf("  status: %c ", "KADMC"[f->action % 5]);
      print_string(&f->path);
      printf("%s (%llu bytes)\n", f->is_staged ? " staged" : "", (unsigned long long)f->size);
      for (int i = 0; i < 3; ++i) {
        Expected *e = &seen->files[i];
        if (f->is_staged && f->path.len == strlen(e->path) && memcmp(f->path.ptr, e->path, f->path.len) == 0 &&
            f->size == e->size)
          e->reported = 1;
      }
      break;
    }
    default:
      break;
  }
}

static int write_file(const char *root, const char *relative, const unsigned char *bytes, size_t size) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", root, relative);
  FILE *f = fopen(path, "wb");
  if (!f || fwrite(bytes, 1, size, f) != size || fclose(f) != 0) {
    fprintf(stderr, "could not write %s\n", path);
    return 0;
  }
  return 1;
}

/* Whether the file holds exactly these bytes. */
static int same_file(const char *root, const char *relative, const unsigned char *bytes, size_t size) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", root, relative);
  FILE *f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "%s is missing\n", path);
    return 0;
  }
  int same = 1;
  unsigned char buffer[65536];
  size_t offset = 0, got;
  while ((got = fread(buffer, 1, sizeof buffer, f)) > 0) {
    if (offset + got > size || memcmp(buffer, bytes + offset, got) != 0) same = 0;
    offset += got;
  }
  fclose(f);
  if (!same || offset != size) {
    fprintf(stderr, "%s does not hold the committed bytes\n", path);
    return 0;
  }
  return 1;
}

static int remove_entry(const char *path, const struct stat *st, int flag, struct FTW *ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

static int step(const char *what, uint32_t status, const Seen *seen) {
  if (status != 0 || seen->errors != 0) {
    fprintf(stderr, "%s failed (status %u)\n", what, status);
    return 0;
  }
  printf("%s: ok\n", what);
  return 1;
}

/* Stages the whole tree and commits it. */
static int commit_tree(const drav_globals_t *globals, const char *root, const char *message, Seen *seen) {
  DravFileStageArgs stage;
  memset(&stage, 0, sizeof stage);
  DravString everything[1] = {text(root)};
  stage.paths.ptr = everything;
  stage.paths.len = 1;
  stage.scan = 1;
  if (!step("stage", drav_file_stage(globals, &stage, (uintptr_t)seen, on_event), seen)) return 0;
  DravRevisionCommitArgs commit;
  memset(&commit, 0, sizeof commit);
  commit.message = text(message);
  return step("commit", drav_revision_commit(globals, &commit, (uintptr_t)seen, on_event), seen);
}

static int switch_to(const drav_globals_t *globals, const char *branch, Seen *seen) {
  DravBranchSwitchArgs args;
  memset(&args, 0, sizeof args);
  args.branch = text(branch);
  char what[128];
  snprintf(what, sizeof what, "switch to %s", branch);
  return step(what, drav_branch_switch(globals, &args, (uintptr_t)seen, on_event), seen);
}

static int run(const char *root);
/* The generated binary file, kept for reading back; freed when the run ends. */
static unsigned char *texture_bytes;

/* The usage line, and with `full` what the program does (for --help). */
static void usage(FILE *out, int full) {
  fprintf(out, "usage: vesk-drav-roundtrip [FOLDER]\n");
  if (!full) return;
  fprintf(out, "Creates a repository in FOLDER (made when missing, and kept), or in a temporary folder that is\n"
               "removed afterwards, and drives libdrav through create, stage, status, commit, read back, branch,\n"
               "switch and merge, printing each step. Exits 1 at the first step that fails.\n");
}

/* With a folder argument the working tree is made there and kept; otherwise a temporary one is
 * made and removed afterwards. An argument that starts with "-" is an option, never a folder:
 * only --help is known. */
int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout, 1);
      return 0;
    }
    if (argv[i][0] == '-') {
      fprintf(stderr, "vesk-drav-roundtrip: unknown option \"%s\"\n", argv[i]);
      usage(stderr, 0);
      return 2;
    }
  }
  if (argc > 2) {
    fprintf(stderr, "vesk-drav-roundtrip: one folder at most\n");
    usage(stderr, 0);
    return 2;
  }
  if (argc > 1) {
    const int kept = run(argv[1]);
    free(texture_bytes);
    return kept;
  }
  char root[] = "/tmp/drav-roundtrip-XXXXXX";
  if (!mkdtemp(root)) {
    perror("mkdtemp");
    return 1;
  }
  const int result = run(root);
  free(texture_bytes);
  nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return result;
}

static int run(const char *root) {
  printf("working tree: %s\n", root);

  drav_globals_t globals;
  memset(&globals, 0, sizeof globals);
  globals.repository_path = text(root);
  globals.offline = 1;
  Seen seen;
  memset(&seen, 0, sizeof seen);
  const Expected files[3] = {{"README.txt", sizeof kReadme - 1, 0},
                             {"scenes/main.json", sizeof kScene - 1, 0},
                             {"scenes/albedo.bin", TEXTURE_SIZE, 0}};
  memcpy(seen.files, files, sizeof files);

  DravRepositoryCreateArgs create;
  memset(&create, 0, sizeof create);
  create.repository_url = text("roundtrip");
  if (!step("create", drav_repository_create(&globals, &create, (uintptr_t)&seen, on_event), &seen)) return 1;

  /* A small project: two texts in a folder and a larger binary with a repeating pattern. */
  char folder[4096];
  snprintf(folder, sizeof folder, "%s/scenes", root);
  if (mkdir(folder, 0755) != 0) {
    perror("mkdir");
    return 1;
  }
  const size_t texture_size = TEXTURE_SIZE;
  unsigned char *texture = texture_bytes = malloc(texture_size);
  if (!texture) return 1;
  for (size_t i = 0; i < texture_size; ++i) texture[i] = (unsigned char)((i * 2654435761u) >> 13);
  int written = write_file(root, "README.txt", (const unsigned char *)kReadme, sizeof kReadme - 1) &&
                write_file(root, "scenes/main.json", (const unsigned char *)kScene, sizeof kScene - 1) &&
                write_file(root, "scenes/albedo.bin", texture, texture_size);
  if (!written) return 1;

  DravFileStageArgs stage;
  memset(&stage, 0, sizeof stage);
  DravString everything[1] = {text(root)};
  stage.paths.ptr = everything;
  stage.paths.len = 1;
  stage.scan = 1;
  if (!step("stage", drav_file_stage(&globals, &stage, (uintptr_t)&seen, on_event), &seen)) return 1;
  printf("  %u files staged as added\n", seen.staged_added);

  DravRepositoryStatusArgs status;
  memset(&status, 0, sizeof status);
  status.staged = 1;
  status.scan = 1;
  if (!step("status", drav_repository_status(&globals, &status, (uintptr_t)&seen, on_event), &seen)) return 1;

  if (seen.staged_added != 3) {
    fprintf(stderr, "expected 3 files staged as added, got %u\n", seen.staged_added);
    return 1;
  }
  for (int i = 0; i < 3; ++i) {
    if (!seen.files[i].reported) {
      fprintf(stderr, "status did not report %s as staged with its size\n", seen.files[i].path);
      return 1;
    }
  }

  DravRevisionCommitArgs commit;
  memset(&commit, 0, sizeof commit);
  commit.message = text(kMessage);
  if (!step("commit", drav_revision_commit(&globals, &commit, (uintptr_t)&seen, on_event), &seen)) return 1;
  if (seen.commits != 1 || !seen.message_seen) {
    fprintf(stderr, "expected one committed revision carrying the message\n");
    return 1;
  }

  /* The working tree now equals the committed revision: nothing to report, nothing staged. */
  seen.status_files = 0;
  status.staged = 0;
  status.scan = 1;
  if (!step("status after commit", drav_repository_status(&globals, &status, (uintptr_t)&seen, on_event), &seen))
    return 1;
  if (seen.status_files != 0) {
    fprintf(stderr, "the working tree still differs from the committed revision\n");
    return 1;
  }
  DravRepositoryInstanceListArgs instances;
  memset(&instances, 0, sizeof instances);
  if (!step("instance list", drav_repository_instance_list(&globals, &instances, (uintptr_t)&seen, on_event), &seen))
    return 1;
  if (memcmp(seen.instance_rev, seen.revision, 32) != 0) {
    fprintf(stderr, "the working copy does not stand on the committed revision\n");
    return 1;
  }
  printf("  working copy stands on the committed revision\n");

  /* Reading back: a removed file and an edited one come back from the committed revision. */
  char texture_path[4096], readme_path[4096];
  snprintf(texture_path, sizeof texture_path, "%s/scenes/albedo.bin", root);
  snprintf(readme_path, sizeof readme_path, "%s/README.txt", root);
  static const char kEdited[] = "An edit that is not committed.\n";
  if (remove(texture_path) != 0 || !write_file(root, "README.txt", (const unsigned char *)kEdited, sizeof kEdited - 1))
    return 1;
  DravFileResetArgs reset;
  memset(&reset, 0, sizeof reset);
  DravString reset_paths[2] = {text(texture_path), text(readme_path)};
  reset.paths.ptr = reset_paths;
  reset.paths.len = 2;
  const int restored = step("file reset", drav_file_reset(&globals, &reset, (uintptr_t)&seen, on_event), &seen) &&
                       same_file(root, "scenes/albedo.bin", texture, texture_size) &&
                       same_file(root, "README.txt", (const unsigned char *)kReadme, sizeof kReadme - 1);
  if (!restored) return 1;
  printf("  the removed and the edited file read back as committed\n");

  /* Branches: "feature" starts from this revision and changes the scene. */
  DravBranchCreateArgs branch;
  memset(&branch, 0, sizeof branch);
  branch.branch = text("feature");
  if (!step("branch create", drav_branch_create(&globals, &branch, (uintptr_t)&seen, on_event), &seen)) return 1;
  if (!switch_to(&globals, "feature", &seen)) return 1;
  if (!write_file(root, "scenes/main.json", (const unsigned char *)kFeatureScene, sizeof kFeatureScene - 1) ||
      !commit_tree(&globals, root, "A lamp in the scene", &seen))
    return 1;
  /* Meanwhile "main" changes the readme. */
  if (!switch_to(&globals, "main", &seen)) return 1;
  if (!same_file(root, "scenes/main.json", (const unsigned char *)kScene, sizeof kScene - 1)) return 1;
  printf("  main has its own scene back\n");
  if (!write_file(root, "README.txt", (const unsigned char *)kMainReadme, sizeof kMainReadme - 1) ||
      !commit_tree(&globals, root, "A note on branches", &seen))
    return 1;
  if (!switch_to(&globals, "feature", &seen)) return 1;
  if (!same_file(root, "scenes/main.json", (const unsigned char *)kFeatureScene, sizeof kFeatureScene - 1) ||
      !same_file(root, "README.txt", (const unsigned char *)kReadme, sizeof kReadme - 1))
    return 1;
  printf("  feature has its scene and the old readme\n");

  /* Merge: main takes feature's scene and keeps its own readme, in a revision of its own that
   * leaves nothing to report. */
  if (!switch_to(&globals, "main", &seen)) return 1;
  DravBranchMergeStartArgs merge;
  memset(&merge, 0, sizeof merge);
  merge.branch = text("feature");
  merge.message = text("Merge feature into main");
  seen.commits = 0;
  if (!step("merge feature into main", drav_branch_merge_start(&globals, &merge, (uintptr_t)&seen, on_event), &seen))
    return 1;
  if (!same_file(root, "scenes/main.json", (const unsigned char *)kFeatureScene, sizeof kFeatureScene - 1) ||
      !same_file(root, "README.txt", (const unsigned char *)kMainReadme, sizeof kMainReadme - 1))
    return 1;
  seen.status_files = 0;
  if (!step("status after merge", drav_repository_status(&globals, &status, (uintptr_t)&seen, on_event), &seen))
    return 1;
  if (seen.status_files != 0) {
    fprintf(stderr, "the merged working tree differs from the merge's revision\n");
    return 1;
  }
  printf("  main has feature's scene and its own readme\n");

  printf("all steps ok\n");
  return 0;
}
