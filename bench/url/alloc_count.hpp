#pragma once
#include <cstddef>

// Number of heap allocations (malloc, calloc, realloc, and so operator new) so far: this
// program stands in for malloc to count them.
std::size_t allocation_count();
