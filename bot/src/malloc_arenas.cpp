/*
 * Caps glibc's malloc arenas, unless the environment already sets either of two tuning variables.
 */
#include "malloc_arenas.hpp"

#include <malloc.h>

#include <cstdlib>

namespace bot {

void limit_malloc_arenas(int arenas) {
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr || std::getenv("GLIBC_TUNABLES") != nullptr) return;
    mallopt(M_ARENA_MAX, arenas);
}

}  // namespace bot
