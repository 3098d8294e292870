// The TOML reader's code, compiled here once; every other file includes its declarations alone.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
