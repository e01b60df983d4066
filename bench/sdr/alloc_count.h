#pragma once
// Heap allocations made by the whole program so far: this benchmark replaces the global operator new.

#include <cstdint>

std::uint64_t heap_allocations();
