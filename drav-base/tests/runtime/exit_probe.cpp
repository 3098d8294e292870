// A library for tests to load on demand: it registers a teardown as it loads, as the libraries
// the runtime loads during a call do, and says whether that teardown has run.
namespace {

bool g_torn_down = false;

struct Teardown {
  ~Teardown() { g_torn_down = true; }
};
Teardown g_teardown;

}  // namespace

extern "C" __attribute__((visibility("default"))) bool exit_probe_torn_down() { return g_torn_down; }
