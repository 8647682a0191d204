/*
 * Gets anonymous memory on a 2 MiB boundary by mapping too much and unmapping the ends, and gives
 * it back whole on destruction.
 */
#include "working_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "platform.h"

WorkingMemory::WorkingMemory(size_t size) : size_(size) {
  constexpr size_t kHugePage = size_t{2} << 20;
  // Keeps the rounding and the extra huge page below from overflowing; data_ stays null.
  if (size > SIZE_MAX - 2 * kHugePage) return;
  const size_t length = (std::max<size_t>(size, 1) + kHugePage - 1) & ~(kHugePage - 1);
  // Map one huge page more than needed and cut the mapping down to an aligned run of them.
  void* p =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  const uintptr_t first = reinterpret_cast<uintptr_t>(p);
  const uintptr_t start = (first + kHugePage - 1) & ~(kHugePage - 1);
  if (start > first) munmap(p, start - first);
  // If first lies 0.5 MiB past a boundary, 1.5 MiB goes in front and 0.5 MiB here.
  if (first + kHugePage > start) {
    munmap(reinterpret_cast<void*>(start + length), first + kHugePage - start);
  }
  data_ = reinterpret_cast<uint8_t*>(start);
  mapped_ = length;
  adviseHugePages(data_, mapped_);
}

WorkingMemory::~WorkingMemory() {
  if (data_) munmap(data_, mapped_);
}
