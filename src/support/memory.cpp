#include "support/memory.h"

#include <malloc.h>

#include <cstdlib>

namespace parlanto::support {

namespace {
// The main arena and one beside it: the io threads and the pool share them,
// each thread's small blocks coming from its own cache.
constexpr int kMallocArenas = 2;
}  // namespace

void limit_malloc_arenas() {
    if (const char* set = std::getenv("MALLOC_ARENA_MAX"); set && *set) return;
    ::mallopt(M_ARENA_MAX, kMallocArenas);
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace parlanto::support
