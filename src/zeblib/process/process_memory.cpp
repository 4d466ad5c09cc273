#include "zeblib/process/process_memory.h"

#include <malloc.h>

namespace zeb {

void keep_freed_memory() {
  // Blocks up to 64 MiB come from the heap rather than from mappings of their own, and the
  // heap is trimmed only when 256 MiB lie free at its top.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace zeb
