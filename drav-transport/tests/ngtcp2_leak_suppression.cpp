// The system's ngtcp2 (0.12) now and then reports one small allocation of its own as leaked
// after a run with many retransmitted stream frames: that release hands some heap-allocated
// stream-frame records back to its object pool instead of freeing them, a fault later
// releases fixed. Our own leaks stay visible: a connection we failed to free also leaks the
// objects we allocated around it, whose stacks carry our frames, not only the library's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libngtcp2.so\n"; }
