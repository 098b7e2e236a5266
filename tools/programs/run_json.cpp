/*
 * Renders the record and a whole run as JSON text, built from the inside out. Each helper returns
 * a finished JSON value as a string, which its caller adds to an Object under a key, so nothing is
 * escaped or quoted a second time on the way up. record_json makes the record's object with the
 * decoders of record_decode.hpp; its result is handed to run_json in a RunDocument, beside the
 * console and the reason for the stop. Fields that are absent become null rather than being left
 * out, so the keys of these objects stay put.
 */
#include "run_json.hpp"

#include "json.hpp"
#include "record_decode.hpp"

namespace kestrune::tools {
namespace {

using json::number;
using json::Object;

// Null when no item was left unread. That includes a map whose entry size was too small to try, so
// a reader has to look at "decoded" as well to tell the two apart.
std::string cut(const Cut& c) {
    if (c.count == 0) {
        return json::null;
    }
    return Object{}
        .add("index", number(c.index))
        .add("address", number(c.address))
        .add("count", number(c.count))
        .done();
}

// The address and length are the record's own, while the bytes are those found inside the
// structure. When "whole" is false, there are fewer bytes than "length" says.
std::string string_field(const multiboot2::Optional<util::ByteString>& field,
                         const Placed& placed) {
    if (!field.present) {
        return json::null;
    }
    const DecodedString decoded = decode_string(field.value, placed);
    return Object{}
        .add("address", number(field.value.address))
        .add("length", number(field.value.length))
        .add("bytes", json::bytes(decoded.bytes))
        .add("whole", json::boolean(decoded.whole))
        .done();
}

std::string memory_map(const multiboot2::Optional<multiboot2::MemoryMap>& field,
                       const Placed& placed) {
    if (!field.present) {
        return json::null;
    }
    const multiboot2::MemoryMap& map = field.value;
    const DecodedMap decoded = decode_memory_map(map, placed);
    // Stays null when the entry size rules decoding out. A decodable map with no entry inside the
    // structure gives an empty array instead.
    std::string entries = json::null;
    if (decoded.decodable) {
        std::vector<std::string> each;
        for (const MapEntry& e : decoded.entries) {
            // A type outside 1 to 5 has no name: type 7 keeps its number and gets a null
            // "type_name". The pointer must be tested before it reaches json::bytes.
            const char* name = memory_type_name(e.type);
            // The end is passed as two terms, since adding them here in u64 could wrap: base
            // 0xFFFFFFFFFFFFF000 with length 0x2000 would come out as 0x1000.
            each.push_back(Object{}
                               .add("base", number(e.base))
                               .add("length", number(e.length))
                               .add("end", json::sum(e.base, e.length))
                               .add("type", number(e.type))
                               .add("type_name", name != nullptr ? json::bytes(name) : json::null)
                               .done());
        }
        entries = json::array(each);
    }
    // "entries" is the address the record holds, not the list; the list is under "decoded".
    return Object{}
        .add("version", number(map.version))
        .add("entry_size", number(map.entry_size))
        .add("entries", number(map.entries))
        .add("entry_count", number(map.entry_count))
        .add("decoded", entries)
        .add("outside", cut(decoded.cut))
        .done();
}

// Takes no Placed because it follows no pointer: the framebuffer's address is shown as a number
// and nothing is read from it.
std::string framebuffer(const multiboot2::Optional<multiboot2::FramebufferInfo>& field) {
    if (!field.present) {
        return json::null;
    }
    const multiboot2::FramebufferInfo& fb = field.value;
    return Object{}
        .add("tag_type", number(fb.tag_type))
        .add("length", number(fb.length))
        .add("address", number(fb.address))
        .add("pitch", number(fb.pitch))
        .add("width", number(fb.width))
        .add("height", number(fb.height))
        .add("bpp", number(fb.bpp))
        .add("fb_type", number(fb.fb_type))
        .add("fb_type_name", json::bytes(framebuffer_type_name(fb.fb_type)))
        .add("reserved", number(fb.reserved))
        .done();
}

// The kind decides which member of the colour information is read, and only that one is touched.
// There is no presence flag here; a kind that matches no case makes the whole value null, and the
// "kind" already added is dropped with it.
std::string color_info(const multiboot2::ColorInfo& color, const Placed& placed) {
    Object out;
    out.add("kind", number(color.kind));
    switch (color.kind) {
        case multiboot2::Palette: {
            const DecodedPalette decoded = decode_palette(color.palette, placed);
            std::vector<std::string> colors;
            for (const PaletteEntry& c : decoded.colors) {
                colors.push_back(Object{}
                                     .add("red", number(c.red))
                                     .add("green", number(c.green))
                                     .add("blue", number(c.blue))
                                     .done());
            }
            // "num_colors" is the count the record claims. "colors" may be shorter, and "outside"
            // then accounts for the rest.
            return out.add("kind_name", json::bytes("Palette"))
                .add("num_colors", number(color.palette.num_colors))
                .add("palette", number(color.palette.palette))
                .add("colors", json::array(colors))
                .add("outside", cut(decoded.cut))
                .done();
        }
        case multiboot2::RGBColor: {
            const multiboot2::RGBColors& rgb = color.rgb;
            return out.add("kind_name", json::bytes("RGBColor"))
                .add("red_field_position", number(rgb.red_field_position))
                .add("red_mask_size", number(rgb.red_mask_size))
                .add("green_field_position", number(rgb.green_field_position))
                .add("green_mask_size", number(rgb.green_mask_size))
                .add("blue_field_position", number(rgb.blue_field_position))
                .add("blue_mask_size", number(rgb.blue_mask_size))
                .done();
        }
        case multiboot2::EGAText:
            return out.add("kind_name", json::bytes("EGAText")).done();
        default:
            return json::null;
    }
}

// The console split at each newline: the lines joined with a newline
// between each two give the stream back, byte for byte, so the last one
// is what follows the last newline (empty when the stream ends in one).
std::string console_lines(const std::string& console) {
    std::vector<std::string> lines;
    usize start = 0;
    // For "ab\nc" the newline is found at 2, bytes 0 to 1 become the first line and start moves to
    // 3, leaving "c" for after the loop.
    for (usize at = console.find('\n'); at != std::string::npos; at = console.find('\n', start)) {
        lines.push_back(json::bytes(std::string_view(console).substr(start, at - start)));
        start = at + 1;
    }
    // Added without a condition, so an empty console gives one empty line, not an empty array.
    // When the stream ends in a newline, start equals its size, which substr accepts.
    lines.push_back(json::bytes(std::string_view(console).substr(start)));
    return json::array(lines);
}

}  // namespace

std::string record_json(const multiboot2::BootInfo& bi, const std::vector<u8>& blob, u64 base) {
    // Holds a reference to the blob, not a copy, so it is used only within this call.
    const Placed placed{blob, base};
    // Keeps an absent size apart from a present one of zero: the first is null, the second 0.
    const auto kib = [](const multiboot2::Optional<u32>& field) {
        return field.present ? number(field.value) : json::null;
    };
    return Object{}
        .add("mem_lower", kib(bi.mem_lower))
        .add("mem_upper", kib(bi.mem_upper))
        .add("cmdline", string_field(bi.cmdline, placed))
        .add("memory_map", memory_map(bi.memory_map, placed))
        .add("bootloader_name", string_field(bi.bootloader_name, placed))
        .add("framebuffer_info", framebuffer(bi.framebuffer_info))
        .add("color_info", color_info(bi.color_info, placed))
        .done();
}

// "halted" and "stop" both come from whether run.stop is empty, so they cannot disagree. The
// record goes in as it is because it is JSON already; passing it through json::bytes would turn
// the object into a string.
std::string run_json(const RunDocument& run) {
    return Object{}
               .add("format", json::bytes("kestrune run 1"))
               .add("tool", json::bytes(run.tool))
               .add("magic", number(run.magic))
               .add("address", number(run.address))
               .add("structure", json::bytes(run.placed))
               .add("record", run.record)
               .add("console", console_lines(run.console))
               .add("halted", json::boolean(run.stop.empty()))
               .add("stop", run.stop.empty() ? json::null : json::bytes(run.stop))
               .done() +
           "\n";
}

}  // namespace kestrune::tools
