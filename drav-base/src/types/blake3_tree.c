/*
 * Computes BLAKE3 chaining values for chunks, subtrees and parents on top of the library's
 * internal compression functions. A subtree is reduced to one 32-byte value per 1024-byte chunk,
 * and these are then folded level by level until one is left. The ROOT flag is set only by the
 * chunk digest and by a parent join that asks for it, so a subtree value is not itself a digest.
 */
#include "blake3_tree.h"

#include <stdlib.h>

#include "blake3_impl.h"

static void chunk_cv(const uint8_t* input, size_t len, uint64_t chunk_counter, uint8_t out[32]) {
  uint32_t cv[8];
  memcpy(cv, IV, sizeof cv);
  size_t offset = 0;
  do {
    size_t block_len = len - offset < BLAKE3_BLOCK_LEN ? len - offset : BLAKE3_BLOCK_LEN;
    uint8_t block[BLAKE3_BLOCK_LEN] = {0};
    memcpy(block, input + offset, block_len);
    uint8_t flags = 0;
    if (offset == 0) flags |= CHUNK_START;
    // A chunk of 100 bytes gives a 64-byte block with CHUNK_START and a zero-padded 36-byte block
    // with CHUNK_END; one of 64 bytes or fewer gets both flags on its single block.
    if (offset + block_len == len) flags |= CHUNK_END;
    blake3_compress_in_place(cv, block, (uint8_t)block_len, chunk_counter, flags);
    offset += block_len;
  } while (offset < len);
  store_cv_words(out, cv);
}

void drav_blake3_chunk_digest(const uint8_t* input, size_t len, uint8_t out[32]) {
  uint32_t cv[8];
  memcpy(cv, IV, sizeof cv);
  size_t offset = 0;
  uint8_t flags = CHUNK_START;
  // Every block but the last is whole; the last (empty for an empty input) ends the chunk and
  // is the root.
  while (len - offset > BLAKE3_BLOCK_LEN) {
    blake3_compress_in_place(cv, input + offset, BLAKE3_BLOCK_LEN, 0, flags);
    offset += BLAKE3_BLOCK_LEN;
    flags = 0;
  }
  uint8_t block[BLAKE3_BLOCK_LEN] = {0};
  // Skipped for an empty input, whose pointer may be null; the zeroed block is then compressed
  // with length 0.
  if (len > offset) memcpy(block, input + offset, len - offset);
  blake3_compress_in_place(cv, block, (uint8_t)(len - offset), 0, (uint8_t)(flags | CHUNK_END | ROOT));
  store_cv_words(out, cv);
}

static void parent_cvs(uint8_t* cvs, size_t count, uint8_t* scratch_ptrs_mem, uint8_t* out) {
  // Reuses the caller's array of chunk pointers, which are no longer needed once the chunks are
  // hashed. It must hold at least count / 2 entries.
  const uint8_t** inputs = (const uint8_t**)scratch_ptrs_mem;
  for (size_t i = 0; i < count / 2; ++i) inputs[i] = cvs + i * 2 * BLAKE3_OUT_LEN;
  // Two adjacent 32-byte values form one 64-byte parent block. Parents use counter 0, so the
  // counter is not incremented.
  blake3_hash_many(inputs, count / 2, 1, IV, 0, false, PARENT, 0, 0, out);
}

void drav_blake3_subtree_cv(const uint8_t* input, size_t len, uint64_t chunk_counter, uint8_t out[32]) {
  if (len <= BLAKE3_CHUNK_LEN) {
    chunk_cv(input, len, chunk_counter, out);
    return;
  }
  size_t full = len / BLAKE3_CHUNK_LEN;
  size_t rest = len % BLAKE3_CHUNK_LEN;
  size_t count = full + (rest ? 1 : 0);
  uint8_t* a = malloc(count * BLAKE3_OUT_LEN);
  uint8_t* b = malloc(count * BLAKE3_OUT_LEN);
  const uint8_t** inputs = malloc(count * sizeof *inputs);
  if (!a || !b || !inputs) abort();  // allocation failure is fatal throughout the library

  for (size_t i = 0; i < full; ++i) inputs[i] = input + i * BLAKE3_CHUNK_LEN;
  blake3_hash_many(inputs, full, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, IV, chunk_counter, true, 0,
                   CHUNK_START, CHUNK_END, a);
  // The short last chunk cannot join the batch, which takes whole chunks, but it keeps its place
  // in the numbering and in the array.
  if (rest) chunk_cv(input + full * BLAKE3_CHUNK_LEN, rest, chunk_counter + full, a + full * BLAKE3_OUT_LEN);

  // Pairwise levels, an odd last value carried up unchanged: this builds the same
  // left-balanced tree as the reference splitting rule.
  while (count > 1) {
    parent_cvs(a, count, (uint8_t*)inputs, b);
    // Five values become two parents plus the carried fifth, so the count goes 5, 3, 2, 1.
    if (count % 2) memcpy(b + (count / 2) * BLAKE3_OUT_LEN, a + (count - 1) * BLAKE3_OUT_LEN, BLAKE3_OUT_LEN);
    count = (count + 1) / 2;
    // The buffers swap roles at each level, so the newest values are in a when the loop ends.
    uint8_t* t = a;
    a = b;
    b = t;
  }
  memcpy(out, a, BLAKE3_OUT_LEN);
  free(a);
  free(b);
  free(inputs);
}

void drav_blake3_parent_cv(const uint8_t left[32], const uint8_t right[32], int root, uint8_t out[32]) {
  uint8_t block[BLAKE3_BLOCK_LEN];
  memcpy(block, left, BLAKE3_OUT_LEN);
  memcpy(block + BLAKE3_OUT_LEN, right, BLAKE3_OUT_LEN);
  uint32_t cv[8];
  memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, block, BLAKE3_BLOCK_LEN, 0, (uint8_t)(PARENT | (root ? ROOT : 0)));
  store_cv_words(out, cv);
}
