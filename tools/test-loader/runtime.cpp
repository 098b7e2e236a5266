// The routines the compiler may call on its own to copy and zero records;
// nothing beneath the loader provides them.
#include "util.hpp"

using kestrune::u8;

extern "C" void* memcpy(void* destination, const void* source, size_t count) {
    u8* to = static_cast<u8*>(destination);
    const u8* from = static_cast<const u8*>(source);
    for (size_t i = 0; i < count; ++i) {
        to[i] = from[i];
    }
    return destination;
}

extern "C" void* memset(void* destination, int value, size_t count) {
    u8* to = static_cast<u8*>(destination);
    for (size_t i = 0; i < count; ++i) {
        to[i] = static_cast<u8>(value);
    }
    return destination;
}
