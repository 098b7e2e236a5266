"""How QEMU runs the guest's instructions: with TCG, its own emulator (the
default), or with KVM, on the host's processor itself through /dev/kvm.
Under KVM the kernel's instructions, its descriptor loads, its gates and
its hlt are the processor's, not an emulator's."""

import os

from .results import RequestError

ACCELERATORS = ("tcg", "kvm")
DEFAULT = "tcg"
# KVM's device; KESTRUNE_KVM names another (a test's, one that cannot open).
KVM_DEVICE = "/dev/kvm"

# Seconds a boot gets unless its caller says otherwise, before
# KESTRUNE_TIMEOUT_FACTOR (timeouts). Under KVM the firmware is the slow
# part: each of its port accesses leaves the processor for QEMU, and under
# a nested KVM for the host's hypervisor too. Measured on a nested KVM (an
# AMD EPYC guest): the test loader's boot 3.6 s, GRUB BIOS from the CD 43
# to 46 s, against 0.1 s and 0.3 s under TCG.
BOOT_SECONDS = {"tcg": 20.0, "kvm": 120.0}


def boot_seconds(accel):
    return BOOT_SECONDS[accel or DEFAULT]


def kvm_problem():
    """Why no guest can run under KVM here, in words for a message, or
    None when /dev/kvm opens."""
    device = os.environ.get("KESTRUNE_KVM") or KVM_DEVICE
    try:
        fd = os.open(device, os.O_RDWR | os.O_CLOEXEC)
    except OSError as e:
        return f"{device} cannot be opened ({e.strerror})"
    os.close(fd)
    return None


def nested():
    """Whether this host is itself a virtual machine, as its processor's
    flags say: its KVM is then a nested one."""
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            return any(line.startswith("flags") and " hypervisor" in line for line in f)
    except OSError:
        return False


def check(loader, accel):
    """Refuses (RequestError) an accelerator that is none, or KVM for a
    loader that cannot run under it here or on a host where /dev/kvm does
    not open."""
    if accel is None or accel == DEFAULT:
        return
    if accel not in ACCELERATORS:
        raise RequestError(f"--accel: {accel!r} is not an accelerator ({' or '.join(ACCELERATORS)})")
    if loader.emulator != "qemu":
        raise RequestError(f"--accel kvm: the {loader.name} loader runs in Bochs, which "
                           "emulates the processor itself")
    if not loader.nested_kvm and nested():
        raise RequestError(f"--accel kvm: the {loader.name} loader's OVMF stops with \"KVM "
                           "internal error\" under a nested KVM such as this host's; boot it "
                           "under tcg")
    problem = kvm_problem()
    if problem is not None:
        raise RequestError(f"--accel kvm: {problem}; boot under tcg")


def qemu_argv(accel):
    """QEMU's arguments for `accel`: none for TCG, QEMU's own default."""
    return ["-accel", accel] if accel not in (None, DEFAULT) else []
