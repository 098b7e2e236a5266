/*
 * Works out which pages a run needs beside the image, maps them on two Unicorn engines and copies
 * the boot information in. map_granted has to go first, since map_structure leaves out the pages
 * it recorded, and place_bytes comes last, when its targets exist. Wanted pages are half-open
 * ranges compared with those kept in Machine: equal lists keep the old mappings, different ones
 * are unmapped and built anew. Both engines see the structure's pages through one host buffer,
 * while granted pages are reached through callbacks.
 */
#include "placed_memory.hpp"

#include <algorithm>
#include <cstring>

#include "device_memory.hpp"

namespace kestrune::emulator {
namespace {

bool by_start(const Range& a, const Range& b) { return a.start < b.start; }

// The pages of [start, end) that none of `taken` holds, in address order.
std::vector<Range> pages_outside(u64 start, u64 end, std::vector<Range> taken) {
    std::vector<Range> wanted;
    if (end <= start) {
        return wanted;
    }
    // Widened to whole pages. With 4 KiB pages, 0x1800 to 0x4100 becomes 0x1000 to 0x5000; if
    // 0x2000 to 0x3000 is taken, the result is 0x1000 to 0x2000 and 0x3000 to 0x5000.
    u64 at = page_down(start);
    const u64 last = page_up(end);
    // The sweep below only moves upwards, so it needs sorted input; map_structure appends the
    // granted pieces after the image's ranges.
    std::sort(taken.begin(), taken.end(), by_start);
    for (const Range& held : taken) {
        if (held.end <= at || held.start >= last) {
            continue;
        }
        if (at < held.start) {
            wanted.push_back({at, held.start});
        }
        at = std::max(at, held.end);
    }
    if (at < last) {
        wanted.push_back({at, last});
    }
    return wanted;
}

std::vector<Range> image_pages(const Machine& m) {
    std::vector<Range> pages;
    for (const Region& image : m.image_regions) {
        pages.push_back({image.start, image.end()});
    }
    return pages;
}

bool same_ranges(const std::vector<Range>& a, const std::vector<Range>& b) {
    // The four-iterator form also compares lengths, so a list that is a mere prefix of the other
    // does not match.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Range& x, const Range& y) {
        return x.start == y.start && x.end == y.end;
    });
}

// Maps [start, end) of the structure's `region` as device memory on the
// fast engine.
bool map_device(Machine& m, const Region& region, u64 start, u64 end) {
    // The engine keeps a pointer to the Device as callback data, so it lives on the heap, where
    // growth of the vector cannot move it. Its memory points into the region's own buffer.
    m.placed_devices.push_back(std::make_unique<Device>(
        Device{&m, {start, end - start, region.memory + (start - region.start)}}));
    Device* device = m.placed_devices.back().get();
    if (uc_mmio_map(m.fast, start, end - start, device_read, device, device_write, device) !=
        UC_ERR_OK) {
        // Dropped so that unmap_structure does not try to unmap a range that was refused.
        m.placed_devices.pop_back();
        return false;
    }
    return true;
}

// The parts of `wanted` that lie wholly inside the structure's `size` bytes
// at `address`: memory on the fast engine.
std::vector<Range> inner_pages(const std::vector<Range>& wanted, u64 address, u64 size) {
    std::vector<Range> memory;
    for (const Range& range : wanted) {
        const u64 start = std::clamp(page_up(address), range.start, range.end);
        // Using start as the lower bound keeps the clamp valid and makes a structure inside one
        // page give nothing. With 4 KiB pages, a structure from 0x1800 to 0x4100 turns the range
        // 0x3000 to 0x5000 into 0x3000 to 0x4000.
        const u64 end = std::clamp(page_down(address + size), start, range.end);
        if (start < end) {
            memory.push_back({start, end});
        }
    }
    return memory;
}

// Maps one region of the structure's pages: on the counted engine whole,
// on the fast one its `memory` pieces as memory and the rest as device
// memory, in address order.
bool map_structure_region(Machine& m, const Range& range, const std::vector<Range>& memory) {
    const Region region{range.start, range.end - range.start,
                        allocate_pages(range.end - range.start)};
    // Recorded before mapping, so that unmap_structure frees the buffer even if a step below
    // fails.
    m.placed_regions.push_back(region);
    // There is no write permission: a store by the image faults, while place_bytes writes through
    // the host pointer.
    if (uc_mem_map_ptr(m.uc, region.start, region.size, UC_PROT_READ | UC_PROT_EXEC,
                       region.memory) != UC_ERR_OK) {
        return false;
    }
    u64 at = region.start;
    for (const Range& piece : memory) {
        if (piece.start < region.start || piece.end > region.end()) {
            continue;
        }
        // Everything below at is mapped already, so a gap before the next piece becomes device
        // memory.
        if (at < piece.start && !map_device(m, region, at, piece.start)) {
            return false;
        }
        if (uc_mem_map_ptr(m.fast, piece.start, piece.end - piece.start,
                           UC_PROT_READ | UC_PROT_EXEC,
                           region.memory + (piece.start - region.start)) != UC_ERR_OK) {
            return false;
        }
        m.placed_memory.push_back(piece);
        at = piece.end;
    }
    return at >= region.end() || map_device(m, region, at, region.end());
}

// Unmaps the last run's structure from both engines.
void unmap_structure(Machine& m) {
    // The engines do not own memory mapped by pointer, so the buffers are freed here. The fast
    // engine needs its own lists because its mappings are cut differently.
    for (const Region& region : m.placed_regions) {
        uc_mem_unmap(m.uc, region.start, region.size);
        free_pages(region.memory);
    }
    for (const Range& range : m.placed_memory) {
        uc_mem_unmap(m.fast, range.start, range.end - range.start);
    }
    for (const std::unique_ptr<Device>& device : m.placed_devices) {
        uc_mem_unmap(m.fast, device->region.start, device->region.size);
    }
    m.placed_regions.clear();
    m.placed_memory.clear();
    m.placed_devices.clear();
}

}  // namespace

bool map_structure(Machine& m, u64 address, u64 size) {
    std::vector<Range> taken = image_pages(m);
    taken.insert(taken.end(), m.granted_pieces.begin(), m.granted_pieces.end());
    const std::vector<Range> wanted = pages_outside(address, address + size, taken);
    const std::vector<Range> memory = inner_pages(wanted, address, size);
    std::vector<Range> placed;
    for (const Region& region : m.placed_regions) {
        placed.push_back({region.start, region.end()});
    }
    // Equal pages are not enough: with 4 KiB pages, 0x1000 to 0x2000 and 0x1800 to 0x2000 need the
    // same page, but only the first makes it plain memory on the fast engine.
    if (same_ranges(wanted, placed) && same_ranges(memory, m.placed_memory)) {
        for (const Region& region : m.placed_regions) {
            // Kept buffers still hold the last run's structure, which a shorter one would not
            // fully overwrite.
            std::memset(region.memory, 0, region.size);
        }
        return true;
    }
    unmap_structure(m);
    return std::all_of(wanted.begin(), wanted.end(),
                       [&](const Range& range) { return map_structure_region(m, range, memory); });
}

bool map_granted(Machine& m, u64 start, u64 end) {
    const std::vector<Range> wanted = pages_outside(start, end, image_pages(m));
    m.granted = {start, end};
    // Cleared before the comparison, so a run that keeps the mappings still starts without the
    // last run's writes.
    m.granted_bytes.clear();
    m.granted_writes = 0;
    if (same_ranges(wanted, m.granted_pieces)) {
        return true;
    }
    for (const Range& piece : m.granted_pieces) {
        for (uc_engine* engine : {m.uc, m.fast}) {
            uc_mem_unmap(engine, piece.start, piece.end - piece.start);
        }
    }
    // The last run's structure may hold pages the new pieces take: it is
    // mapped anew after them.
    unmap_structure(m);
    m.granted_pieces.clear();
    m.granted_users.clear();
    // The engines are handed pointers to these elements, so the vector must not reallocate while
    // it is filled.
    m.granted_users.reserve(wanted.size());
    for (const Range& piece : wanted) {
        m.granted_users.emplace_back(&m, piece.start);
        m.granted_pieces.push_back(piece);
        for (uc_engine* engine : {m.uc, m.fast}) {
            if (uc_mmio_map(engine, piece.start, piece.end - piece.start, granted_read,
                            &m.granted_users.back(), granted_write,
                            &m.granted_users.back()) != UC_ERR_OK) {
                return false;
            }
        }
    }
    return true;
}

void place_bytes(Machine& m, u64 address, std::span<const u8> bytes) {
    for (const Range& piece : m.granted_pieces) {
        const u64 start = std::max(address, piece.start);
        const u64 end = std::min(address + bytes.size(), piece.end);
        for (u64 at = start; at < end; ++at) {
            *granted_byte(m, at, true) = bytes[at - address];
        }
    }
    // The image's regions count too, because the structure may share a page with the image and
    // that page is not mapped a second time.
    for (const std::vector<Region>* regions : {&m.image_regions, &m.placed_regions}) {
        for (const Region& region : *regions) {
            const u64 start = std::max(address, region.start);
            const u64 end = std::min(address + bytes.size(), region.end());
            // Without this test, a region that misses the bytes would make end - start wrap to a
            // huge length.
            if (start < end) {
                std::memcpy(region.memory + (start - region.start),
                            bytes.data() + (start - address), end - start);
            }
        }
    }
}

}  // namespace kestrune::emulator
