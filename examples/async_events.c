/* The asynchronous forms with an event loop: the `_async` calls return at once, and their
 * events arrive on library threads. The callback copies what it needs (event records are valid
 * only during the callback) into a message on a pipe, and the program's own loop waits on that
 * pipe with poll(), the way a program with a user interface or a network loop would, until each
 * call has sent its end-of-events event (kind 5).
 *
 *   async_events <empty folder> */
#include <poll.h>
#include <stdint.h>
#include <unistd.h>

#include "common.h"

typedef struct Message {
  int call;      /* which of the calls below, from the user-data word */
  uint32_t kind; /* the event's kind */
  uint64_t number;
} Message;

static int pipe_ends[2];

static void on_event(const DravEvent *event, uint64_t user_data) {
  print_error(event);
  Message m = {(int)user_data, event->kind, 0};
  if (event->kind == DRAV_EVENT_STATUS_FILE) m.number = event->data.status_file.size;
  if (event->kind == DRAV_EVENT_REVISION_HISTORY_ENTRY) m.number = event->data.history_entry.revision_number;
  if (event->kind == DRAV_EVENT_COMPLETION) m.number = event->data.completion.status;
  /* Writes of a message this small to a pipe are atomic, whichever thread makes them. */
  if (write(pipe_ends[1], &m, sizeof m) != (ssize_t)sizeof m) abort();
}

int main(int argc, char **argv) {
  read_arguments(argc, argv, 1, "<empty folder>");
  const char *root = argv[1];
  if (pipe(pipe_ends) != 0) return 1;
  drav_globals_t globals;
  memset(&globals, 0, sizeof globals);
  globals.repository_path = text(root);
  globals.offline = 1;
  DravRepositoryCreateArgs create;
  memset(&create, 0, sizeof create);
  create.repository_url = text("async-events");
  check("create", drav_repository_create(&globals, &create, 0, print_error_callback));
  write_text(root, "a.txt", "committed\n");
  commit_all(&globals, root, "One file", print_error_callback, 0);
  write_text(root, "b.txt", "not yet committed\n");

  /* Two calls at once; the records are copied before each call returns. */
  DravRepositoryStatusArgs status;
  memset(&status, 0, sizeof status);
  status.scan = 1;
  drav_repository_status_async(&globals, &status, 1, on_event);
  DravRevisionHistoryArgs history;
  memset(&history, 0, sizeof history);
  drav_revision_history_async(&globals, &history, 2, on_event);

  int running = 2, failed = 0;
  while (running > 0) {
    struct pollfd readable = {pipe_ends[0], POLLIN, 0};
    if (poll(&readable, 1, -1) < 0) return 1;
    Message m;
    if (read(pipe_ends[0], &m, sizeof m) != (ssize_t)sizeof m) return 1;
    const char *name = m.call == 1 ? "status" : "history";
    if (m.kind == DRAV_EVENT_STATUS_FILE) printf("%s: a changed file of %llu bytes\n", name, (unsigned long long)m.number);
    if (m.kind == DRAV_EVENT_REVISION_HISTORY_ENTRY) printf("%s: revision %llu\n", name, (unsigned long long)m.number);
    if (m.kind == DRAV_EVENT_COMPLETION && m.number != 0) failed = 1; /* the call's status word */
    if (m.kind == DRAV_EVENT_END) {
      printf("%s: done\n", name);
      --running;
    }
  }
  return failed;
}
