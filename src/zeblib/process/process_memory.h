// How the program's allocator treats memory it frees.
#pragma once

namespace zeb {

// The allocator keeps what the program frees for its next use instead of handing it back to
// the system: the monitor's snapshot and the passes allocate and free the same few megabytes
// over and over, and every page handed back and taken again costs a page fault (a snapshot of
// 1,000 nodes took several times longer for them). Memory stays at its peak instead.
void keep_freed_memory();

}  // namespace zeb
