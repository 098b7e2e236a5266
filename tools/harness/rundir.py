"""Names inside a run's working directory. Every emulator runs with its
working directory set there and every file is named relative to it, so
paths with spaces or commas never reach an option parser (and the QMP
socket path stays short)."""

CONSOLE = "console.bin"
SERIAL = "serial.bin"
QMP_SOCKET = "qmp.sock"
QEMU_LOG = "qemu.log"
# QEMU's gdb stub, for the tools that drive one: a socket of the run's own,
# so that boots side by side (this tree's or anyone's on the host) never
# meet at one stub, as they could at a TCP port each picked as free.
GDB_SOCKET = "gdb.sock"
