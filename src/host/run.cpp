/*
 * Replays a kernel boot in-process: resets global state, enters the kernel, and turns the
 * exception that unwinds it into a plain result.
 */
#include <cstring>

#include "arch/x86/screen.hpp"
#include "arch/x86/serial.hpp"
#include "entry.hpp"
#include "host.hpp"

namespace kestrune::host {

Run run_kernel(u32 magic, u64 address, std::vector<u8> blob) {
    // The kernel's statics outlive a run in this process, so without these resets one run would
    // start from the last one's state.
    entrypoint::BI = multiboot2::EMPTY_BOOT_INFO;
    entrypoint::RT = nullptr;
    entrypoint::O = 0;
    arch::x86::serial::UART = {};
    // Zero-filled, as the image's statics are at load; too large to copy.
    std::memset(&arch::x86::screen::CONSOLE, 0, sizeof arch::x86::screen::CONSOLE);
    place_memory(address, std::move(blob));
    reset_console();

    Run run{{}, false, {}, false, {}};
    try {
        entrypoint::run(magic, static_cast<usize>(address));
    } catch (const Halted&) {
    } catch (const StrayRead& stray) {
        run.stray_read = true;
        run.stray = stray;
    } catch (const StrayWrite& stray) {
        run.stray_write = true;
        run.stray_written = stray;
    }
    // Copied, because the next run's reset clears the capture buffer.
    run.console = console();
    return run;
}

}  // namespace kestrune::host
