#pragma once
// How much of what the allocator once used the process keeps.
//
// glibc's malloc gives each thread that meets contention an arena of its
// own, and an arena keeps what was freed in it for later use. With a
// blocking pool of one thread per core, large file commands (exports, recap
// reads) that run on whichever pool thread is free leave that much memory
// behind in every arena they touched.

namespace parlanto::support {

// Caps the number of malloc arenas (unless MALLOC_ARENA_MAX says otherwise).
// Call at start-up, before the threads exist.
void limit_malloc_arenas();

// Gives the free memory of every arena back to the system: after a command
// that built and dropped large documents.
void release_free_memory();

}  // namespace parlanto::support
