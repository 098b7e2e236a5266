"""How long a boot may take before it counts as hung.

Each default is what a boot needs on a quiet machine with room to spare;
KESTRUNE_TIMEOUT_FACTOR (a positive number, 1 when unset) multiplies them
all, so that a slow or loaded machine (two cores, the test suite beside
other work) waits longer for the same verdict. The factor never shortens
a timeout a caller gives: that one is taken as it is."""

import math
import os

from .results import RequestError

VARIABLE = "KESTRUNE_TIMEOUT_FACTOR"


def factor():
    text = os.environ.get(VARIABLE, "")
    if not text:
        return 1.0
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise RequestError(f"{VARIABLE}={text!r} is not a positive number")
    return value


def scaled(seconds):
    """`seconds` times the factor; RequestError when the factor is bad."""
    return seconds * factor()


def budget(timeout, default):
    """A caller's `timeout` as given, or, when None, `default` scaled."""
    return scaled(default) if timeout is None else timeout
