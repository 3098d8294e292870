// A program that limits the library's threads and then creates a repository, stages a few
// hundred files and commits them, the calls whose flushes overlap their syncs on the most
// threads, while a thread of its own reads /proc/self/task. Prints the most threads the library
// had at once and the names it saw.
//   thread_limit_child FOLDER LIMIT   LIMIT 0: no drav_set_thread_limit
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "drav.h"

namespace {

std::string g_error;

void callback(const DravEvent* event, std::uint64_t) {
  if (event->kind == DRAV_EVENT_ERROR) g_error.assign(event->data.error.message.ptr, event->data.error.message.len);
}

// The threads of the process but the two of this program, and the names of all of them.
int library_threads(std::set<std::string>& names) {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    ++count;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  ::closedir(tasks);
  return count - 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string folder = argv[1];
  const unsigned long limit = std::strtoul(argv[2], nullptr, 10);
  if (limit != 0 && drav_set_thread_limit(limit) != 0) return 3;
  std::filesystem::create_directories(folder);
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    const std::string dir = folder + "/d" + std::to_string(i % 16);
    std::filesystem::create_directories(dir);
    std::string bytes(1000 + rng() % 200000, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    std::ofstream(dir + "/f" + std::to_string(i) + ".bin", std::ios::binary) << bytes;
  }

  std::atomic<bool> calling{true};
  std::atomic<int> most{0};
  std::set<std::string> names;
  std::thread sampler([&] {
    while (calling.load()) {
      const int now = library_threads(names);
      if (now > most.load()) most.store(now);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  drav_globals_t globals{};
  globals.repository_path = DravString{folder.data(), folder.size()};
  globals.offline = 1;
  globals.local = 1;
  static const std::string url = "thread-limit";
  DravRepositoryCreateArgs create{};
  create.repository_url = DravString{url.data(), url.size()};
  bool ok = drav_repository_create(&globals, &create, 0, &callback) == 0;
  DravString everything{folder.data(), folder.size()};
  DravFileStageArgs stage{};
  stage.paths = DravStringArray{&everything, 1};
  stage.scan = 1;
  ok = ok && drav_file_stage(&globals, &stage, 0, &callback) == 0;
  static const std::string message = "threads";
  DravRevisionCommitArgs commit{};
  commit.message = DravString{message.data(), message.size()};
  ok = ok && drav_revision_commit(&globals, &commit, 0, &callback) == 0;

  calling.store(false);
  sampler.join();
  std::printf("most %d\nnames", most.load());
  for (const std::string& name : names) std::printf(" %s", name.c_str());
  std::printf("\n");
  if (ok) {
    std::printf("calls succeeded\n");
  } else {
    std::printf("a call failed: %s\n", g_error.c_str());
  }
  return ok ? 0 : 1;
}
