// Counts the heap allocations of the benchmark program: the C library's
// allocation calls are replaced by ones that count and hand over to glibc's
// own, so that operator new, GMP's numbers and the C libraries are all
// counted. free is left alone: the memory comes from the same allocator.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bench/bench_support.hpp"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {
std::atomic<int64_t> allocations{0};
void count() { allocations.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

extern "C" {
void* malloc(size_t size) {
  count();
  return __libc_malloc(size);
}
void* calloc(size_t count_, size_t size) {
  count();
  return __libc_calloc(count_, size);
}
void* realloc(void* ptr, size_t size) {
  count();
  return __libc_realloc(ptr, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}
void* memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}
}

namespace tesk::bench {
int64_t Allocations() { return allocations.load(std::memory_order_relaxed); }
}  // namespace tesk::bench
