// The framebuffer report: the record the walk kept, one field per line.
#include "arch/x86/output.hpp"
#include "entry.hpp"

namespace entrypoint {
namespace {

namespace output = kestrune::arch::x86::output;
namespace util = kestrune::util;

// One line: the label, then the whole digit field.
[[gnu::always_inline]] inline void field_line(util::ByteString label, util::ByteString digits) {
    output::sdebugs(label);
    output::sdebugbnpln(digits);
}

}  // namespace

void report_framebuffer() {
    // Reads what walk_tags left in BI, so it must run after the walk; when no framebuffer was kept
    // there, no line is written at all.
    if (!BI.framebuffer_info.present) {
        return;
    }
    const kestrune::multiboot2::FramebufferInfo info = BI.framebuffer_info.value;
    // The ByteString holds only the address of a temporary digit field, which lives until the end
    // of this full expression; keeping the result of bytes_of for a later statement would leave it
    // dangling.
    field_line(util::text("Framebuffer width: "),
               util::bytes_of(util::u32_as_u8_slice(info.width)));
    field_line(util::text("Framebuffer height: "),
               util::bytes_of(util::u32_as_u8_slice(info.height)));
    field_line(util::text("Framebuffer pitch: "),
               util::bytes_of(util::u32_as_u8_slice(info.pitch)));
    field_line(util::text("Framebuffer address: "),
               util::bytes_of(util::usize_as_u8_slice(info.address)));
    field_line(util::text("Framebuffer bpp: "), util::bytes_of(util::u8_as_u8_slice(info.bpp)));
    field_line(util::text("Framebuffer type: "),
               util::bytes_of(util::u8_as_u8_slice(info.fb_type)));
    // This is the size the tag declares, not the size of the pixel memory.
    field_line(util::text("Framebuffer length: "),
               util::bytes_of(util::usize_as_u8_slice(info.length)));
}

}  // namespace entrypoint
