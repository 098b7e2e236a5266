"""Numbers on a command line, read the same way by every tool: hex with
0x (or 0X) or decimal digits, no sign, no spaces, within range. A decimal
with leading zeros is decimal: 010 is ten, never octal eight."""

import re

_NUMBER = re.compile(r"0[xX][0-9a-fA-F]+|[0-9]+")


def parse(text, maximum=0xFFFFFFFF):
    """The value of `text`; ValueError with one clear sentence otherwise."""
    if not _NUMBER.fullmatch(text):
        raise ValueError(f"{text!r} is not a number (hex 0x... or decimal)")
    value = int(text[2:], 16) if text[:2] in ("0x", "0X") else int(text, 10)
    if value > maximum:
        raise ValueError(f"{text} does not fit in 32 bits" if maximum == 0xFFFFFFFF else
                         f"{text} is larger than {maximum}")
    return value
