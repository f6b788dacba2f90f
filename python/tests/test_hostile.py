"""Bad input: every committed fuzz input, a packed file cut at every byte
and archives whose sizes lie go through everything PackedFile does,
plainly and salvaging, in a process of its own with bounded memory (replay.py): never a crash of the
interpreter, a hang, memory out of proportion, or anything made outside the
folder; only results, BadPackedFile or ExtractError."""

import glob
import os
import subprocess
import sys

from conftest import DEMO, SOURCE, chunk, ea_list, header, text_ea


def lying(folder):
    """Archives whose sizes promise what is not there."""
    cases = {
        # 2 GB promised, chunks that claim a megabyte each from a few bytes.
        "hollow": header(b"HOLLOW.DAT", size=0x7FFFFFFF)
        + b"".join(chunk(b"\x00\x04\x07\x00", 1000000) for _ in range(3)),
        # A whole file of such chunks: sound framing, nothing decodes.
        "hollow-whole": header(b"WHOLE.DAT", size=3000000)
        + b"".join(chunk(b"\x00\x04\x07\x00", 1000000) for _ in range(3)),
        "ea-block-cut": header(b"EAS.DAT", size=1, eas=1000000) + chunk(b"x")
        + ea_list((b"A", text_ea(b"b")))[:20],
        "ea-block-lies": header(b"LIES", directory=True, eas=40)
        + (1000).to_bytes(4, "little") + b"\x00" * 36,
        "chunk-sum-past-size": header(b"SUM.DAT", size=4) + chunk(b"abc") + chunk(b"def"),
        "negative-size": header(b"NEG.DAT", size=-5) + header(b"AFTER.DAT", size=1) + chunk(b"z"),
        "not-packed": header(b"RAW.DAT", size=1, flags=0x8000) + b"x",
        "no-name-end": header(b"N" * 260, size=0)[:260] + header(b"", size=0)[260:],
    }
    paths = []
    for name, data in cases.items():
        p = os.path.join(folder, name + ".cvp")
        with open(p, "wb") as f:
            f.write(data)
        paths.append(p)
    return paths


def cuts(folder):
    """The shipped archive cut at every byte (extracting from every 37th)."""
    with open(DEMO, "rb") as f:
        data = f.read()
    paths = []
    for n in range(len(data)):
        p = os.path.join(folder, "cut-%05d.cvp%s" % (n, "" if n % 37 == 0 else ".noextract"))
        with open(p, "wb") as f:
            f.write(data[:n])
        paths.append(p)
    return paths


def test_hostile_input_never_crashes_hangs_or_escapes(tmp_path):
    inputs = sorted(glob.glob(os.path.join(SOURCE, "fuzz", "corpus", "*", "*")) +
                    glob.glob(os.path.join(SOURCE, "fuzz", "regressions", "*", "*")))
    assert len(inputs) > 40
    made = tmp_path / "inputs"
    made.mkdir()
    inputs += lying(str(made)) + cuts(str(made))
    work = tmp_path / "work"
    work.mkdir()
    done = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "replay.py"),
                           str(work)] + inputs, capture_output=True, timeout=400)
    out = done.stdout.decode(errors="replace")
    assert done.returncode == 0, out[-4000:] + done.stderr.decode(errors="replace")[-4000:]
    last = out.splitlines()[-1]
    assert last.startswith("replayed %d inputs, 0 wrong" % len(inputs)), last
    assert int(last.split("peak ")[1].split()[0]) < 400, last
