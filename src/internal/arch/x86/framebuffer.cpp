#include "entry.hpp"

namespace entrypoint {

// The framebuffer report: not yet written.
void report_framebuffer() {}

}  // namespace entrypoint
