// Test helper for the sync and branch reset kill test: brings a working copy to a revision of
// its branch through drav.h and kills itself once that call has put a chosen number of working
// files in place. The library puts each file in place by a rename (or an exchange) from a
// temporary name; this program's own renameat and renameat2 take the C library's place, make
// the change by the system call and count the working files ("f<number>.txt"), so that the kill
// lands right after that many (a few more, from writers the kill has yet to reach).
//
//   drav_sync_reset_kill_child <working-tree root> <files> sync [<revision>]
//   drav_sync_reset_kill_child <working-tree root> <files> reset <branch> <revision>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drav.h"

namespace {

std::atomic<long> files_left{-1};

bool is_working_file(const char *path) {
  const char *name = std::strrchr(path, '/');
  name = name ? name + 1 : path;
  if (name[0] != 'f' || !std::isdigit(static_cast<unsigned char>(name[1]))) return false;
  const char *end = name + 1;
  while (std::isdigit(static_cast<unsigned char>(*end))) ++end;
  return std::strcmp(end, ".txt") == 0;
}

int counted(long done, const char *to) {
  if (done == 0 && is_working_file(to) && files_left.fetch_sub(1) == 1) ::kill(::getpid(), SIGKILL);
  return static_cast<int>(done);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int renameat(int from_folder, const char *from, int to_folder, const char *to) {
  return counted(syscall(SYS_renameat2, from_folder, from, to_folder, to, 0), to);
}

extern "C" __attribute__((visibility("default"))) int renameat2(int from_folder, const char *from, int to_folder, const char *to, unsigned int flags) {
  return counted(syscall(SYS_renameat2, from_folder, from, to_folder, to, flags), to);
}

int main(int argc, char **argv) {
  if (argc < 4) return 64;
  const std::string root = argv[1];
  files_left = std::atol(argv[2]);
  drav_globals_t globals{};
  globals.offline = 1;
  globals.repository_path = DravString{root.data(), root.size()};
  auto text = [](const char *s) { return DravString{s, std::strlen(s)}; };
  std::uint32_t status = 64;
  if (std::strcmp(argv[3], "sync") == 0 && argc <= 5) {
    DravRevisionSyncArgs args{};
    if (argc == 5) args.revision = text(argv[4]);
    status = drav_revision_sync(&globals, &args, 0, nullptr);
  } else if (std::strcmp(argv[3], "reset") == 0 && argc == 6) {
    DravBranchResetArgs args{};
    args.branch = text(argv[4]);
    args.revision = text(argv[5]);
    status = drav_branch_reset(&globals, &args, 0, nullptr);
  }
  return static_cast<int>(status);
}
