// Run by the kill test and killed at a random moment: creates a repository at the path, or
// keeps writing to an existing one and flushing it.
#include "repository_test_support.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  using namespace repository_test;
  Globals globals(argv[1]);
  if (std::strcmp(argv[2], "create") == 0) {
    Recorder recorder;
    return create(globals, "killed", recorder) == 0 ? 0 : 1;
  }
  for (int i = 0; i < 1000; ++i) {
    Recorder recorder;
    DravRepositoryUpdatePathArgs update{};
    DravRepositoryGcArgs gc{};
    DravRepositoryFlushArgs flush{};
    globals.record.post_command_flush = 1;
    if (drav_repository_update_path(&globals.record, &update, recorder.user_data(), &Recorder::callback) != 0) return 1;
    if (drav_repository_gc(&globals.record, &gc, recorder.user_data(), &Recorder::callback) != 0) return 1;
    if (drav_repository_flush(&globals.record, &flush, recorder.user_data(), &Recorder::callback) != 0) return 1;
  }
  return 0;
}
