#include "drav.h"

#include <cstdio>
#include <cstring>
#include <exception>

int main(int argc, char **argv) {
  try {
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--version") == 0) {
        std::printf("vesk-player %s\n", VESK_PLAYER_VERSION);
        std::printf("libdrav %s\n", drav_version());
        return 0;
      }
    }
    std::printf("vesk-player %s\n", VESK_PLAYER_VERSION);
    std::printf("libdrav %s\n", drav_version());
    return 0;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "vesk-player: %s\n", error.what());
    return 1;
  }
}
