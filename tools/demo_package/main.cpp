// vesk-demo-package DESCRIPTION.json PACKAGE.nalvoproject
// Writes a cooked project package from a readable scene description.

#include <cstdio>
#include <exception>
#include <string>

#include "demo_package.h"

namespace {

// The usage line, and with `full` what the program does (for --help).
void usage(std::FILE* out, bool full) {
  std::fprintf(out, "usage: vesk-demo-package DESCRIPTION.json PACKAGE.nalvoproject\n");
  if (!full) return;
  std::fprintf(out,
               "Writes the cooked project package PACKAGE.nalvoproject from the scene description\n"
               "DESCRIPTION.json (demo/hello_world/scene.json is one); vesk-player --project opens it.\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      usage(stdout, true);
      return 0;
    }
    if (argument.size() > 1 && argument.front() == '-') {
      std::fprintf(stderr, "vesk-demo-package: unknown option \"%s\"\n", argv[i]);
      usage(stderr, false);
      return 2;
    }
  }
  if (argc != 3) {
    std::fprintf(stderr, "vesk-demo-package: it takes a description and a package, %d argument%s given\n", argc - 1,
                 argc == 2 ? " was" : "s were");
    usage(stderr, false);
    return 2;
  }
  try {
    const nalvo::demo::DemoPackage package = nalvo::demo::write_demo_package(argv[1], argv[2]);
    std::printf("wrote %s: project %s, %zu entities, %zu assets (%llu payload bytes), scene %s\n",
                package.package.string().c_str(), package.project_id.c_str(), package.entities, package.assets,
                static_cast<unsigned long long>(package.stored_bytes), package.scene.string().c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vesk-demo-package: %s\n", error.what());
    return 1;
  }
}
