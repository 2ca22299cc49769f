// The process's heap: how glibc's allocator keeps memory that has been freed.
//
// glibc gives threads that allocate at the same time arenas of their own (up to eight
// per core) and keeps what is freed in them for later use, so a long-running process
// whose threads come and go holds on to memory it no longer uses. The program caps the
// arenas at start and gives freed memory back after its large jobs.
//
// Threads: cap_heap_arenas before other threads start; the rest from any thread.
#pragma once

#include <cstddef>

namespace tavro::platform {

// The arenas the program's desktop process keeps (the main one and one more): its
// threads mostly wait on the window, the model servers and the disk.
inline constexpr int PROGRAM_HEAP_ARENAS = 2;

// Caps the arenas threads share at `count`; false when the allocator refused.
bool cap_heap_arenas(int count);

// Gives the pages of freed heap memory in every arena back to the system.
void release_free_heap();

// How many arenas the heap has now (read from the allocator's own report); 0 when it
// cannot be read.
std::size_t heap_arena_count();

}  // namespace tavro::platform
