/* Stores content through a storage handle and reads it back: the library chunks, hashes and
 * compresses the bytes into the stores of a repository and answers with the content's
 * address, by which a get streams the bytes back as events. The handle reaches the stores
 * directly, without revisions or a working tree.
 *
 *   storage_handle <empty folder> */
#include "common.h"

typedef struct Seen {
  uint64_t handle;
  uint8_t address[48]; /* the content's hash, then its context */
  char read_back[256];
  uint64_t read_len;
} Seen;

static void on_event(const DravEvent *event, uint64_t user_data) {
  Seen *seen = (Seen *)(uintptr_t)user_data;
  print_error(event);
  switch (event->kind) {
    case DRAV_EVENT_STORAGE_OPEN: seen->handle = event->data.storage_open.handle_id; break;
    case DRAV_EVENT_STORAGE_PUT: memcpy(seen->address, event->data.storage_result.address, 48); break;
    case DRAV_EVENT_STORAGE_GET_DATA: { /* one chunk at its offset */
      const DravStorageGetDataEventData *d = &event->data.storage_get_data;
      if (d->offset + d->len <= sizeof seen->read_back) {
        memcpy(seen->read_back + d->offset, d->data, (size_t)d->len);
        if (d->offset + d->len > seen->read_len) seen->read_len = d->offset + d->len;
      }
      break;
    }
    default: break;
  }
}

int main(int argc, char **argv) {
  read_arguments(argc, argv, 1, "<empty folder>");
  drav_globals_t globals;
  memset(&globals, 0, sizeof globals);
  globals.repository_path = text(argv[1]);
  globals.offline = 1;
  Seen seen;
  memset(&seen, 0, sizeof seen);
  /* The stores belong to a repository (drav_storage_open with an empty path makes them in
   * memory instead). */
  DravRepositoryCreateArgs create;
  memset(&create, 0, sizeof create);
  create.repository_url = text("storage-handle");
  check("create", drav_repository_create(&globals, &create, 0, print_error_callback));

  DravStorageOpenArgs open;
  memset(&open, 0, sizeof open);
  open.repository_path = text(argv[1]);
  check("open", drav_storage_open(&globals, &open, (uintptr_t)&seen, on_event));

  /* Content lives in a partition (16 bytes the caller picks) under a context of its own. */
  static const char kContent[] = "Bytes kept by content address.";
  DravStoragePutItem item;
  memset(&item, 0, sizeof item);
  item.id = 1;
  item.partition.bytes[0] = 1;
  item.context.bytes[0] = 7;
  item.data = (const uint8_t *)kContent;
  item.data_len = sizeof kContent - 1;
  DravStoragePutArgs put;
  memset(&put, 0, sizeof put);
  put.handle.handle_id = seen.handle;
  put.items.ptr = &item;
  put.items.len = 1;
  check("put", drav_storage_put(&globals, &put, (uintptr_t)&seen, on_event));
  printf("stored at ");
  print_hex(seen.address, 32);
  printf("\n");

  DravStorageGetItem get_item;
  memset(&get_item, 0, sizeof get_item);
  get_item.id = 1;
  get_item.partition = item.partition;
  memcpy(get_item.address.bytes, seen.address, 48);
  DravStorageGetArgs get;
  memset(&get, 0, sizeof get);
  get.handle.handle_id = seen.handle;
  get.items.ptr = &get_item;
  get.items.len = 1;
  check("get", drav_storage_get(&globals, &get, (uintptr_t)&seen, on_event));
  printf("read back: %.*s\n", (int)seen.read_len, seen.read_back);

  DravStorageCloseArgs close;
  memset(&close, 0, sizeof close);
  close.handle.handle_id = seen.handle;
  check("close", drav_storage_close(&globals, &close, 0, on_event));
  return seen.read_len == sizeof kContent - 1 && memcmp(seen.read_back, kContent, seen.read_len) == 0 ? 0 : 1;
}
