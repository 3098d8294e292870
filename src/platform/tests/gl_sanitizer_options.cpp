// Mesa's software rasteriser keeps a few allocations of its compiler alive until exit, in frames
// the leak checker cannot unwind (JIT code without frame pointers). Programs that load it turn
// the leak check off; the GPU layer's own bookkeeping is leak-checked by the recording tests.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() { return "detect_leaks=0"; }
