#include "drav.h"

extern "C" const char *drav_version(void) {
  return "0.8.3+201";
}
