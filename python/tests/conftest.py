"""What the module's tests share: the real programs, packed files built byte
by byte (for what no sound writer makes), and a file object that cannot
seek."""

import os
import struct
import subprocess
import time

import pytest

SOURCE = os.environ.get("CV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CVPACK = os.environ.get("CVPACK_BIN", "cvpack")
CVUNPACK = os.environ.get("CVUNPACK_BIN", "cvunpack")
DEMO = os.path.join(SOURCE, "examples", "demo.cvp")

# Fixed stamps on every run, whatever the machine's zone.
os.environ["TZ"] = "UTC"
time.tzset()


def run(*argv, cwd=None, stdin=None):
    return subprocess.run(list(argv), cwd=cwd, input=stdin, capture_output=True, check=False)


def header(name, *, size=0, directory=False, attr=0x20, eas=0, stamp=(16, 6, 1, 12, 30, 2),
           magic=0xA5, flags=None):
    """A 308-byte entry header; name is bytes as stored."""
    raw = name + b"\0" * (260 - len(name))
    fl = (1 if directory else 0) if flags is None else flags
    return (raw[:260] + struct.pack("<I6hiiII", attr, *stamp, eas, size, magic, fl)
            + b"\0" * 16)


def chunk(data, osize=None):
    """A chunk's framing and bytes: stored unless osize says otherwise."""
    return struct.pack("<ii", len(data) if osize is None else osize, len(data)) + data


def ea_list(*eas):
    """An FEA2LIST of (name, value) pairs, laid out as OS/2 does."""
    body = b""
    for i, (name, value) in enumerate(eas):
        entry = struct.pack("<BBH", 0, len(name), len(value)) + name + b"\0" + value
        pad = (-(len(entry) + 4)) % 4 if i + 1 < len(eas) else 0
        nxt = 4 + len(entry) + pad if i + 1 < len(eas) else 0
        body += struct.pack("<I", nxt) + entry + b"\0" * pad
    return struct.pack("<I", 4 + len(body)) + body


def text_ea(text):
    return struct.pack("<HH", 0xFFFD, len(text)) + text


class Pipe:
    """A file object that can only be read in order, counting what it gave."""

    def __init__(self, data):
        self.data = data
        self.given = 0

    def read(self, n=-1):
        n = len(self.data) - self.given if n is None or n < 0 else n
        out = self.data[self.given:self.given + n]
        self.given += len(out)
        return out

    def seekable(self):
        return False


@pytest.fixture
def demo_bytes():
    with open(DEMO, "rb") as f:
        return f.read()
