#pragma once
// Pieces of the BLAKE3 tree, so that subtrees can be hashed on different threads and
// joined. The single-threaded digest uses the official hasher directly.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Chaining value of the non-root subtree holding `len` (> 0) bytes that start at chunk
// number `chunk_counter`. The caller splits the input the way the tree does (a left
// subtree is the largest power of two of chunks that leaves something on the right).
void drav_blake3_subtree_cv(const uint8_t* input, size_t len, uint64_t chunk_counter, uint8_t out[32]);

// The digest of an input of at most one chunk (1024 bytes), which is its one chunk's root
// output: the official hasher's state set-up, buffering and finalising cost more than the few
// compressions themselves for the short keys and records hashed one by one.
void drav_blake3_chunk_digest(const uint8_t* input, size_t len, uint8_t out[32]);

// Joins two child chaining values; with `root` set the result is the final digest.
void drav_blake3_parent_cv(const uint8_t left[32], const uint8_t right[32], int root, uint8_t out[32]);

#ifdef __cplusplus
}
#endif
