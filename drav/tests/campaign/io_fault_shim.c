/* Preloaded into a campaign child: fails its Nth write, sync or rename of a file below a folder
 * with EIO, the way a failing disk answers, and counts those operations so that a sweep knows how
 * many points one call has. Nothing is changed for files elsewhere (the child's output pipe, the
 * library's log).
 *
 *   DRAV_IO_FAULT_UNDER  the folder (an absolute path); unset: the shim does nothing
 *   DRAV_IO_FAULT_OP     "write", "sync" or "rename": the operations counted
 *   DRAV_IO_FAULT_AT     the operation that fails (1 the first); 0 or unset: none fails
 *   DRAV_IO_FAULT_COUNT  a file that holds the count so far, rewritten at each operation
 *   DRAV_IO_FAULT_FULL   set: the disk is full, as from that operation on: it and every later
 *                        one of the kind fail with ENOSPC
 *   DRAV_IO_FAULT_KILL   set: the Nth operation is not made, the process is killed there with
 *                        SIGKILL instead (a kill that lands right after the one before it)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* The replacements are what the shim is for: seen by the dynamic linker whatever the build's
 * default visibility. */
#define SHIM_EXPORT __attribute__((visibility("default")))

enum fault_op { OP_NONE, OP_WRITE, OP_SYNC, OP_RENAME };

static pthread_once_t once = PTHREAD_ONCE_INIT;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static enum fault_op counted = OP_NONE;
static char under[PATH_MAX];
static size_t under_length;
static long fail_at;
static int full_from_there;
static int kill_there;
static long seen;
static int count_fd = -1;

static ssize_t (*real_write)(int, const void *, size_t);
static ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void *, size_t, off_t);
static ssize_t (*real_writev)(int, const struct iovec *, int);
static ssize_t (*real_pwritev)(int, const struct iovec *, int, off_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_syncfs)(int);
static int (*real_rename)(const char *, const char *);
static int (*real_renameat)(int, const char *, int, const char *);
static int (*real_renameat2)(int, const char *, int, const char *, unsigned int);

static void set_up(void) {
  real_write = dlsym(RTLD_NEXT, "write");
  real_pwrite = dlsym(RTLD_NEXT, "pwrite");
  real_pwrite64 = dlsym(RTLD_NEXT, "pwrite64");
  real_writev = dlsym(RTLD_NEXT, "writev");
  real_pwritev = dlsym(RTLD_NEXT, "pwritev");
  real_fsync = dlsym(RTLD_NEXT, "fsync");
  real_fdatasync = dlsym(RTLD_NEXT, "fdatasync");
  real_syncfs = dlsym(RTLD_NEXT, "syncfs");
  real_rename = dlsym(RTLD_NEXT, "rename");
  real_renameat = dlsym(RTLD_NEXT, "renameat");
  real_renameat2 = dlsym(RTLD_NEXT, "renameat2");
  const char *folder = getenv("DRAV_IO_FAULT_UNDER");
  const char *op = getenv("DRAV_IO_FAULT_OP");
  const char *at = getenv("DRAV_IO_FAULT_AT");
  const char *count = getenv("DRAV_IO_FAULT_COUNT");
  if (!folder || folder[0] != '/' || !op) return;
  snprintf(under, sizeof under, "%s", folder);
  under_length = strlen(under);
  if (strcmp(op, "write") == 0) counted = OP_WRITE;
  if (strcmp(op, "sync") == 0) counted = OP_SYNC;
  if (strcmp(op, "rename") == 0) counted = OP_RENAME;
  fail_at = at ? atol(at) : 0;
  full_from_there = getenv("DRAV_IO_FAULT_FULL") != NULL;
  kill_there = getenv("DRAV_IO_FAULT_KILL") != NULL;
  if (count) count_fd = open(count, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

static int is_below(const char *path) {
  if (under_length == 0 || strncmp(path, under, under_length) != 0) return 0;
  return under[under_length - 1] == '/' || path[under_length] == '/' || path[under_length] == '\0';
}

static int fd_is_below(int fd) {
  char link[64], path[PATH_MAX];
  struct stat metadata;
  if (fstat(fd, &metadata) != 0 || !S_ISREG(metadata.st_mode)) return 0;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return is_below(path);
}

static int rename_is_below(int dir, const char *from) {
  if (from[0] == '/' || dir == AT_FDCWD) {
    char path[PATH_MAX];
    if (from[0] == '/') return is_below(from);
    if (!getcwd(path, sizeof path)) return 0;
    return is_below(path);
  }
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return is_below(path);
}

/* Whether this operation of kind `op` is the one to fail; counts it when it is of the kind. */
static int fails(enum fault_op op, int below) {
  pthread_once(&once, set_up);
  if (op != counted || !below) return 0;
  pthread_mutex_lock(&lock);
  const long number = ++seen;
  if (count_fd >= 0) {
    char text[32];
    const int length = snprintf(text, sizeof text, "%ld\n", number);
    if (real_pwrite(count_fd, text, (size_t)length, 0) < 0) {
      /* The count is only a hint for the sweep's bound. */
    }
  }
  pthread_mutex_unlock(&lock);
  if (full_from_there) {
    if (fail_at == 0 || number < fail_at) return 0;
    errno = ENOSPC;
    return 1;
  }
  if (number != fail_at) return 0;
  if (kill_there) raise(SIGKILL);
  errno = EIO;
  return 1;
}

static int active(void) {
  pthread_once(&once, set_up);
  return counted != OP_NONE;
}

SHIM_EXPORT ssize_t write(int fd, const void *data, size_t length) {
  if (active() && fails(OP_WRITE, counted == OP_WRITE && fd_is_below(fd))) return -1;
  return real_write(fd, data, length);
}

SHIM_EXPORT ssize_t pwrite(int fd, const void *data, size_t length, off_t offset) {
  if (active() && fails(OP_WRITE, counted == OP_WRITE && fd_is_below(fd))) return -1;
  return real_pwrite(fd, data, length, offset);
}

SHIM_EXPORT ssize_t pwrite64(int fd, const void *data, size_t length, off_t offset) {
  if (active() && fails(OP_WRITE, counted == OP_WRITE && fd_is_below(fd))) return -1;
  return real_pwrite64(fd, data, length, offset);
}

SHIM_EXPORT ssize_t writev(int fd, const struct iovec *parts, int count) {
  if (active() && fails(OP_WRITE, counted == OP_WRITE && fd_is_below(fd))) return -1;
  return real_writev(fd, parts, count);
}

SHIM_EXPORT ssize_t pwritev(int fd, const struct iovec *parts, int count, off_t offset) {
  if (active() && fails(OP_WRITE, counted == OP_WRITE && fd_is_below(fd))) return -1;
  return real_pwritev(fd, parts, count, offset);
}

SHIM_EXPORT int fsync(int fd) {
  if (active() && fails(OP_SYNC, counted == OP_SYNC && fd_is_below(fd))) return -1;
  return real_fsync(fd);
}

SHIM_EXPORT int fdatasync(int fd) {
  if (active() && fails(OP_SYNC, counted == OP_SYNC && fd_is_below(fd))) return -1;
  return real_fdatasync(fd);
}

SHIM_EXPORT int syncfs(int fd) {
  if (active() && fails(OP_SYNC, counted == OP_SYNC)) return -1;
  return real_syncfs(fd);
}

SHIM_EXPORT int rename(const char *from, const char *to) {
  if (active() && fails(OP_RENAME, counted == OP_RENAME && rename_is_below(AT_FDCWD, from))) return -1;
  return real_rename(from, to);
}

SHIM_EXPORT int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  if (active() && fails(OP_RENAME, counted == OP_RENAME && rename_is_below(from_dir, from))) return -1;
  return real_renameat(from_dir, from, to_dir, to);
}

SHIM_EXPORT int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
  if (active() && fails(OP_RENAME, counted == OP_RENAME && rename_is_below(from_dir, from))) return -1;
  return real_renameat2(from_dir, from, to_dir, to, flags);
}
