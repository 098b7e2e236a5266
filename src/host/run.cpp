#include "arch/x86/serial.hpp"
#include "entry.hpp"
#include "host.hpp"

namespace kestrune::host {

Run run_kernel(u32 magic, u64 address, std::vector<u8> blob) {
    entrypoint::BI = multiboot2::EMPTY_BOOT_INFO;
    entrypoint::RT = nullptr;
    entrypoint::O = 0;
    arch::x86::serial::UART = {};
    place_memory(address, std::move(blob));
    reset_console();

    Run run{{}, false, {}};
    try {
        entrypoint::run(magic, static_cast<usize>(address));
    } catch (const Halted&) {
    } catch (const StrayRead& stray) {
        run.stray_read = true;
        run.stray = stray;
    }
    run.console = console();
    return run;
}

}  // namespace kestrune::host
