/*
 * Serves the engine's reads and writes of emulated memory through callbacks of two kinds: one pair
 * works on a region with its own buffer, the other on granted pages that are allocated at their
 * first write. Each callback turns the offset into a machine address, asks readable or may_write,
 * and reports a refused access through end_run with the instruction pointer, address and size. A
 * refused write changes no memory.
 */
#include "device_memory.hpp"

#include <cstring>

namespace kestrune::emulator {
namespace {

// A value of `size` bytes (1, 2, 4 or 8, as the engine splits its
// accesses) between device memory and the engine, copied at a fixed size.
u64 load(const u8* at, unsigned size) {
    switch (size) {
        case 1:
            return *at;
        case 2: {
            u16 value = 0;
            std::memcpy(&value, at, 2);
            return value;
        }
        case 4: {
            u32 value = 0;
            std::memcpy(&value, at, 4);
            return value;
        }
        default: {
            u64 value = 0;
            // Copies `size` bytes into an 8-byte value, so callers must refuse larger sizes first,
            // as device_read does.
            std::memcpy(&value, at, size);
            return value;
        }
    }
}

void store(u8* at, unsigned size, u64 value) {
    switch (size) {
        case 1:
            *at = static_cast<u8>(value);
            return;
        case 2: {
            const auto narrow = static_cast<u16>(value);
            std::memcpy(at, &narrow, 2);
            return;
        }
        case 4: {
            const auto narrow = static_cast<u32>(value);
            std::memcpy(at, &narrow, 4);
            return;
        }
        default:
            std::memcpy(at, &value, size);
            return;
    }
}

}  // namespace

u64 device_read(uc_engine* uc, u64 offset, unsigned size, void* user) {
    const Device& device = *static_cast<const Device*>(user);
    Machine* const m = device.machine;
    const Region* const region = &device.region;
    const u64 address = region->start + offset;
    // The offset is tested first so that the subtraction cannot wrap. In a region of 0x1000 bytes,
    // 4 bytes at 0xFFE fail because only 2 are left.
    if (offset > region->size || size > sizeof(u64) || size > region->size - offset) {
        end_run(*m, Ending::StrayRead, eip_of(uc), address, size);
        return 0;
    }
    if (!readable(*m, address, size)) {
        end_run(*m, Ending::StrayRead, eip_of(uc), address, size);
    }
    return load(region->memory + offset, size);
}

void device_write(uc_engine* uc, u64 offset, unsigned size, u64 value, void* user) {
    const Device& device = *static_cast<const Device*>(user);
    Machine* const m = device.machine;
    const Region* const region = &device.region;
    const u64 address = region->start + offset;
    // The bounds come before may_write, and both before the store, so a refused write never
    // reaches the buffer.
    if (offset > region->size || size > sizeof value || size > region->size - offset ||
        !may_write(*m, address, size)) {
        end_run(*m, Ending::StrayWrite, eip_of(uc), address, size);
        return;
    }
    store(region->memory + offset, size, value);
}

u8* granted_byte(Machine& m, u64 address, bool make) {
    const auto found = m.granted_bytes.find(address / PAGE);
    if (found != m.granted_bytes.end()) {
        return found->second.get() + address % PAGE;
    }
    // A read passes false and gets null for a page never written, which keeps reads from
    // allocating.
    if (!make) {
        return nullptr;
    }
    // make_unique zeroes the array, so the bytes around the first one written read as 0, just as
    // they did before the page existed.
    auto page = std::make_unique<u8[]>(PAGE);
    // Taken before the move, which empties `page`; the array itself stays where it is, so the
    // pointer remains good.
    u8* at = page.get() + address % PAGE;
    m.granted_bytes.emplace(address / PAGE, std::move(page));
    return at;
}

u64 granted_read(uc_engine* uc, u64 offset, unsigned size, void* user) {
    const auto& [m, base] = *static_cast<std::pair<Machine*, u64>*>(user);
    const u64 address = base + offset;
    u64 value = 0;
    if (size > sizeof value || !readable(*m, address, size)) {
        end_run(*m, Ending::StrayRead, eip_of(uc), address, size);
        return 0;
    }
    // Going byte by byte lets an access cross from one page into the next. The lowest address
    // gives the lowest bits: 0x34 then 0x12 makes 0x1234.
    for (unsigned i = 0; i < size; ++i) {
        const u8* byte = granted_byte(*m, address + i, false);
        value |= u64{byte != nullptr ? *byte : u8{0}} << (8 * i);
    }
    return value;
}

void granted_write(uc_engine* uc, u64 offset, unsigned size, u64 value, void* user) {
    const auto& [m, base] = *static_cast<std::pair<Machine*, u64>*>(user);
    const u64 address = base + offset;
    if (size > sizeof value || !may_write(*m, address, size)) {
        end_run(*m, Ending::StrayWrite, eip_of(uc), address, size);
        return;
    }
    // Counts accesses, not bytes: an accepted 4-byte write adds 1, a refused one nothing.
    ++m->granted_writes;
    for (unsigned i = 0; i < size; ++i) {
        *granted_byte(*m, address + i, true) = static_cast<u8>(value >> (8 * i));
    }
}

}  // namespace kestrune::emulator
