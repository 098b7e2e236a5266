"""Names inside a run's working directory. Every emulator runs with its
working directory set there and every file is named relative to it, so
paths with spaces or commas never reach an option parser (and the QMP
socket path stays short)."""

CONSOLE = "console.bin"
SERIAL = "serial.bin"
QMP_SOCKET = "qmp.sock"
QEMU_LOG = "qemu.log"
