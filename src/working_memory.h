// Memory for one large working set that lives for a single call: the grey raster of a label and,
// after it, the compressor that packs it into the PDF.
#pragma once

#include <cstddef>
#include <cstdint>

// Not initialised; data() is null when the system has none to give. Each print runs in a host
// process whose memory is all new, where the first write to every 4 KiB page costs a page fault.
// So the memory is one mapping aligned to 2 MiB and, where the system offers transparent huge
// pages (Linux), marked for them, so that writing it costs one fault per 2 MiB; where huge pages
// are off it behaves like ordinary memory.
class WorkingMemory {
 public:
  explicit WorkingMemory(size_t size);
  ~WorkingMemory();
  WorkingMemory(const WorkingMemory&) = delete;
  WorkingMemory& operator=(const WorkingMemory&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;    // as asked for
  size_t mapped_ = 0;  // as mapped, a multiple of 2 MiB
};

// n rounded up to the 64-byte boundary at which each block placed within working memory starts.
constexpr size_t alignedInWorkingMemory(size_t n) {
  constexpr size_t kAlign = 64;
  return (n + kAlign - 1) & ~(kAlign - 1);
}
