// The TLS and resolver libraries the gRPC remote tests load keep a few allocations for the life
// of the process; the leak checker is told to leave those alone. Linked once into each program
// that talks to the test remote.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libcares.so\n";
}
