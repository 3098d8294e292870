// vesk-demo-package DESCRIPTION.json PACKAGE.nalvoproject
// Writes a cooked project package from a readable scene description.

#include <cstdio>
#include <exception>

#include "demo_package.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vesk-demo-package DESCRIPTION.json PACKAGE.nalvoproject\n");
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
