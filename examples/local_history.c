/* Creates a repository in a local folder, stages and commits a file twice, and prints the
 * history of the branch, newest first, with each revision's message.
 *
 *   local_history <empty folder>
 *
 * Every call here is a blocking one: it returns once its events have all been delivered to
 * the callback (on a library thread), so the program reads what the callback gathered right
 * after each call. */
#include "common.h"

static void on_event(const DravEvent *event, uint64_t user_data) {
  (void)user_data;
  print_error(event);
  if (event->kind == DRAV_EVENT_REPOSITORY_CREATED)
    printf("created %.*s\n", (int)event->data.repository_created.path.len, event->data.repository_created.path.ptr);
}

/* The history: one entry event a revision, newest first, each followed by its metadata. */
static void on_history(const DravEvent *event, uint64_t user_data) {
  (void)user_data;
  print_error(event);
  if (event->kind == DRAV_EVENT_REVISION_HISTORY_ENTRY) {
    printf("revision %llu ", (unsigned long long)event->data.history_entry.revision_number);
    print_hex(event->data.history_entry.revision, 8);
  } else if (event->kind == DRAV_EVENT_METADATA) {
    const DravMetadataEventData *m = &event->data.metadata;
    if (m->value_type == DRAV_METADATA_VALUE_STRING && m->key.len == 7 && memcmp(m->key.ptr, "message", 7) == 0)
      printf("  %.*s\n", (int)m->value.string.len, m->value.string.ptr);
  }
}

int main(int argc, char **argv) {
  read_arguments(argc, argv, 1, "<empty folder>");
  const char *root = argv[1];
  drav_globals_t globals;
  memset(&globals, 0, sizeof globals);
  globals.repository_path = text(root); /* the working copy every call works on */
  globals.offline = 1;                  /* a local repository: no remote is asked */

  DravRepositoryCreateArgs create;
  memset(&create, 0, sizeof create);
  create.repository_url = text("local-history"); /* the repository's name when it has no remote */
  check("create", drav_repository_create(&globals, &create, 0, on_event));

  write_text(root, "notes.txt", "first line\n");
  commit_all(&globals, root, "Add the notes", on_event, 0);
  write_text(root, "notes.txt", "first line\nsecond line\n");
  commit_all(&globals, root, "A second line", on_event, 0);

  DravRevisionHistoryArgs history;
  memset(&history, 0, sizeof history); /* from the current revision, up to 100 entries */
  check("history", drav_revision_history(&globals, &history, 0, on_history));
  return 0;
}
