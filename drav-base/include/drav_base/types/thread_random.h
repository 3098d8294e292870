#pragma once
// The calling thread's random engine, seeded from the system's entropy source on its first use
// on that thread, and again on its first use after the process forked: a child that went on
// with its parent's engine state would draw the very numbers its parent draws next, and the
// ids made of them (instances, files, contexts) would be the same in both processes.
//
// The engine lives on the heap: as a thread_local object each engine (2.5 KB, 5 KB for the
// 32-bit one) would sit in every thread's static storage block, which the C library clears for
// each thread it starts, page by page, whether or not the thread ever draws a number. A short
// call starts a few dozen threads and draws none.
#include <random>

namespace drav_base {

std::mt19937_64& thread_random_engine();

}  // namespace drav_base
