#pragma once
// GrowVec<T, N>: a growable array kept as separately allocated chunks of exactly N
// elements. Elements never move when it grows and growth never copies, so arrays of many
// thousands of fixed-size records stay put and cost one chunk allocation per N elements.
// Chunks come from their own allocator choice (the host's functions when stored, else
// the platform's with DRAV_ALLOCATOR=system, else mimalloc) and are counted in
// growvec_memory_used().
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "drav_base/allocator/allocator.h"
#include "drav_base/error/result.h"

namespace drav_base::allocator {

AllocatorKind growvec_allocator();  // chosen at the first GrowVec allocation
std::uint64_t growvec_memory_used();

namespace growvec_detail {
void* allocate_chunk(std::size_t bytes, std::size_t alignment);  // zero-filled, counted
void release_chunk(void* chunk, std::size_t bytes);               // uncounted
[[noreturn]] void insertion_index_fault(std::size_t index, std::size_t len);
}  // namespace growvec_detail

template <class T, std::size_t N>
class GrowVec {
  static_assert(std::is_trivially_copyable_v<T>, "chunks hold raw record images");
  static_assert(N > 0);
  static constexpr std::size_t kChunkBytes = N * sizeof(T);

 public:
  GrowVec() = default;
  GrowVec(const GrowVec&) = delete;
  GrowVec& operator=(const GrowVec&) = delete;
  GrowVec(GrowVec&& other) noexcept : chunks_(std::move(other.chunks_)), last_used_(other.last_used_) {
    other.chunks_.clear();
    other.last_used_ = 0;
  }
  ~GrowVec() { clear(); }

  std::size_t size() const { return chunks_.empty() ? 0 : (chunks_.size() - 1) * N + last_used_; }
  std::size_t chunk_count() const { return chunks_.size(); }
  T& operator[](std::size_t i) { return chunks_[i / N][i % N]; }
  const T& operator[](std::size_t i) const { return chunks_[i / N][i % N]; }

  void push(const T& value) {
    if (chunks_.empty() || last_used_ == N) {
      chunks_.push_back(new_chunk());
      last_used_ = 0;
    }
    chunks_.back()[last_used_++] = value;
  }

  void insert(std::size_t index, const T& value) {
    const std::size_t len = size();
    if (index > len) growvec_detail::insertion_index_fault(index, len);
    push(value);
    if (index == len) return;
    // Shift [index, len) up by one: within each chunk by a move, carrying each chunk's
    // last element into the first slot of the next.
    const std::size_t first = index / N;
    for (std::size_t c = chunks_.size() - 1; c > first; --c) {
      T* chunk = chunks_[c];
      std::memmove(static_cast<void*>(chunk + 1), chunk, (N - 1) * sizeof(T));
      chunk[0] = chunks_[c - 1][N - 1];
    }
    T* chunk = chunks_[first];
    const std::size_t slot = index % N;
    std::memmove(static_cast<void*>(chunk + slot + 1), chunk + slot, (N - 1 - slot) * sizeof(T));
    chunk[slot] = value;
  }

  std::vector<T> to_vec() const {
    std::vector<T> out;
    out.reserve(size());
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      const std::size_t used = c + 1 == chunks_.size() ? last_used_ : N;
      out.insert(out.end(), chunks_[c], chunks_[c] + used);
    }
    return out;
  }

  // Reads `count` records as raw images, chunk by chunk. `read_exact(void*, bytes)`
  // returns Result<void, std::error_code>. On a read error everything read so far is
  // released and the error returned.
  template <class ReadExact>
  static Result<GrowVec, std::error_code> read_from_file(ReadExact&& read_exact, std::size_t count) {
    GrowVec vec;
    std::size_t left = count;
    while (left > 0) {
      const std::size_t in_chunk = left < N ? left : N;
      T* chunk = new_chunk();
      vec.chunks_.push_back(chunk);
      vec.last_used_ = in_chunk;
      if (auto r = read_exact(static_cast<void*>(chunk), in_chunk * sizeof(T)); !r) return Err(r.error());
      left -= in_chunk;
    }
    return vec;
  }

  void clear() {
    for (T* chunk : chunks_) growvec_detail::release_chunk(chunk, kChunkBytes);
    chunks_.clear();
    last_used_ = 0;
  }

 private:
  static T* new_chunk() { return static_cast<T*>(growvec_detail::allocate_chunk(kChunkBytes, alignof(T))); }

  std::vector<T*> chunks_;
  std::size_t last_used_ = 0;
};

}  // namespace drav_base::allocator
