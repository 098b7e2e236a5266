// The framebuffer report: the record the walk kept, one field per line.
#include "arch/x86/output.hpp"
#include "entry.hpp"

namespace entrypoint {
namespace {

namespace output = kestrune::arch::x86::output;
namespace util = kestrune::util;

template <usize LABEL, usize DIGITS>
void field_line(const char (&label)[LABEL], const util::DigitField<DIGITS>& digits) {
    output::sdebugs(util::text(label));
    output::sdebugbnpln(util::bytes_of(digits));
}

}  // namespace

void report_framebuffer() {
    if (!BI.framebuffer_info.present) {
        return;
    }
    const kestrune::multiboot2::FramebufferInfo info = BI.framebuffer_info.value;
    field_line("Framebuffer width: ", util::u32_as_u8_slice(info.width));
    field_line("Framebuffer height: ", util::u32_as_u8_slice(info.height));
    field_line("Framebuffer pitch: ", util::u32_as_u8_slice(info.pitch));
    field_line("Framebuffer address: ", util::usize_as_u8_slice(info.address));
    field_line("Framebuffer bpp: ", util::u8_as_u8_slice(info.bpp));
    field_line("Framebuffer type: ", util::u8_as_u8_slice(info.fb_type));
    field_line("Framebuffer length: ", util::usize_as_u8_slice(info.length));
}

}  // namespace entrypoint
