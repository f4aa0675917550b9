#pragma once
#include <cstddef>

// Number of calls to operator new so far (this program replaces the global one to count).
std::size_t allocation_count();
