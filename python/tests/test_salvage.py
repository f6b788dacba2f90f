"""Salvage: PackedFile(..., salvage=True) reads on past damage as cvpack
test and extract --salvage do, whether the file can seek or is read once in
order: the entries past the damage come back byte for byte, the one it broke
is marked and its lost bytes raise, and tests, extractions and the report
are cvpack's own."""

import json
import os
import random

import pytest

import cvpack
from conftest import CVPACK, DEMO, Pipe, run

NAMES = ["DOCS/", "DOCS/A.TXT", "BIG.DAT", "C.TXT", "D.BIN"]
CHUNK = 4096


@pytest.fixture
def damaged(tmp_path):
    """An archive made by cvpack create with two kinds of damage: 100 bytes
    gone from the framing of the fourth chunk of BIG.DAT on, and 300 bytes
    of noise before D.BIN's header.
    Returns (path, {name: contents}, bytes)."""
    r = random.Random(7)
    files = {
        "DOCS/A.TXT": b"".join(b"line %d of A\r\n" % i for i in range(3000)),
        "BIG.DAT": r.randbytes(20000) + b"".join(b"text %d\n" % i for i in range(5000)),
        "C.TXT": b"C contents " * 500,
        "D.BIN": r.randbytes(5000),
    }
    tree = tmp_path / "tree"
    for name, data in files.items():
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_bytes(data)
    sound = tmp_path / "sound.cvp"
    made = run(CVPACK, "create", "-q", "--chunk-size", str(CHUNK), "-C", str(tree), str(sound),
               "DOCS", "BIG.DAT", "C.TXT", "D.BIN")
    assert made.returncode == 0, made.stderr
    data = sound.read_bytes()
    with cvpack.PackedFile(sound) as pf:
        big = pf.getinfo("BIG.DAT").header_offset + 308 + 3 * (8 + CHUNK) + 2
        d = pf.getinfo("D.BIN").header_offset
    data = data[:big] + data[big + 100:d] + r.randbytes(300) + data[d:]
    path = tmp_path / "damaged.cvp"
    path.write_bytes(data)
    return path, files, data


def read_exactly(f, n):
    got = b""
    while len(got) < n:
        part = f.read(n - len(got))
        assert part
        got += part
    return got


@pytest.mark.parametrize("source", ["path", "stream"])
def test_salvage_finds_reads_and_marks_what_the_damage_left(damaged, source):
    path, files, data = damaged
    opened = lambda **kw: cvpack.PackedFile(path if source == "path" else Pipe(data), **kw)  # noqa: E731
    # A plain reading stops in BIG.DAT (a stream has seen its header).
    assert opened().namelist() == NAMES[:2 if source == "path" else 3]

    big = files["BIG.DAT"]
    with opened(salvage=True) as pf:
        f = pf.open("BIG.DAT")
        assert read_exactly(f, 3 * CHUNK) == big[:3 * CHUNK]
        if source == "path":
            f.seek(10)  # a read that runs into the lost bytes raises, not stops short
        with pytest.raises(cvpack.BadPackedFile) as e:
            f.read()
        assert (e.value.entry, e.value.index) == ("BIG.DAT", 2)
        assert "bytes 12288 to %d of its contents are lost" % (len(big) - 1) in str(e.value)
        if source == "path":
            with pytest.raises(cvpack.BadPackedFile):
                pf.read("BIG.DAT")
            f.seek(100)
            assert f.read(50) == big[100:150]
        for name in ("C.TXT", "D.BIN"):
            assert pf.read(name) == files[name]
        assert pf.namelist() == NAMES
        assert [(i.damaged, i.lost) for i in pf.infolist()] == [
            (False, [])] * 2 + [(True, [(3 * CHUNK, len(big) - 3 * CHUNK)])] + [(False, [])] * 2
        report = pf.salvage_report()
        assert pf.damage is None

    # The report and the test's verdicts are cvpack test --salvage's.
    cli = run(CVPACK, "test", "--salvage", "--json", str(path))
    assert cli.returncode == 3
    want = json.loads(cli.stdout)["salvage"]
    assert [(r.offset, r.length, r.to_end, r.damage.reason) for r in report.lost] == [
        (r["offset"], r["length"], r["to_end"], r["message"]) for r in want["lost"]]
    assert [r.index for r in report.lost] == [2, None]
    assert [(e.index, e.filename, e.recovery, e.lost, e.ea_lost) for e in report.entries] == [
        (e["index"], e["name"], e["recovery"], [(r["offset"], r["length"]) for r in e["lost"]],
         e["ea_lost"]) for e in want["entries"]]
    assert report.totals == want["totals"] and report.anything_lost
    said = run(CVPACK, "test", "--salvage", str(path))
    assert ["cvpack: %s: %s" % (path, line) for line in report.lines] == said.stderr.decode(
    ).splitlines()
    problems = opened(salvage=True).test()
    failed = [line.split(": ", 1)[1] for line in said.stdout.decode().splitlines()
              if line.startswith("FAILED BIG.DAT: ")]
    assert problems == {"BIG.DAT": "; ".join(failed), None: report.lost[1].text}


@pytest.mark.parametrize("source", ["path", "stream"])
def test_extractall_salvages_as_cvpack_extract_does(tmp_path, damaged, source):
    path, files, data = damaged
    by_cli, by_module = tmp_path / "cli", tmp_path / "module"
    assert run(CVPACK, "extract", "-q", "--salvage", "-d", str(by_cli), str(path)).returncode == 3
    opened = lambda: cvpack.PackedFile(path if source == "path" else Pipe(data), salvage=True)  # noqa: E731
    with pytest.raises(cvpack.BadPackedFile) as e:
        opened().extractall(by_module)
    assert e.value.code == "damaged" and e.value.salvage.totals["partly"] == 1
    assert [(r.filename, r.outcome) for r in e.value.reports] == [
        ("DOCS/", "made"), ("DOCS/A.TXT", "made"), ("BIG.DAT", "damaged"), ("C.TXT", "made"),
        ("D.BIN", "made")]
    assert e.value.reports[2].lost == [(3 * CHUNK, len(files["BIG.DAT"]) - 3 * CHUNK)]

    def tree(top):
        found = {}
        for folder, _, names in os.walk(top):
            for name in names:
                p = os.path.join(folder, name)
                st = os.stat(p)
                # A damaged file gets no date: it is the time it was made.
                stamp = None if name == "BIG.DAT" else st.st_mtime_ns
                with open(p, "rb") as f:
                    found[os.path.relpath(p, top)] = (f.read(), stamp, os.listxattr(p))
        return found

    made = tree(by_module)
    assert made == tree(by_cli)
    assert made["DOCS/A.TXT"][0] == files["DOCS/A.TXT"] and made["D.BIN"][0] == files["D.BIN"]
    big = made["BIG.DAT"][0]
    assert big[:3 * CHUNK] == files["BIG.DAT"][:3 * CHUNK]
    assert big[3 * CHUNK:] == bytes(len(files["BIG.DAT"]) - 3 * CHUNK)

    # Salvaged again over what was made: the damaged file replaces nothing.
    (by_module / "BIG.DAT").write_bytes(b"a sound file")
    with pytest.raises(cvpack.BadPackedFile):
        opened().extractall(by_module)
    assert (by_module / "BIG.DAT").read_bytes() == b"a sound file"


@pytest.mark.parametrize("content", ["sound", "garbage", "zeros"])
def test_nothing_to_salvage(tmp_path, content):
    """A sound archive salvaged is what it is read plainly; one that holds
    no entry anywhere is no packed file."""
    path = tmp_path / "a.cvp"
    with open(DEMO, "rb") as f:
        path.write_bytes({"sound": f.read(), "garbage": random.Random(3).randbytes(70000),
                          "zeros": bytes(70000)}[content])
    if content != "sound":
        with pytest.raises(cvpack.BadPackedFile) as e:
            cvpack.PackedFile(path, salvage=True)
        assert e.value.offset == 0
        return
    with cvpack.PackedFile(path, salvage=True) as pf:
        assert pf.namelist() == cvpack.PackedFile(path).namelist()
        assert not any(i.damaged or i.lost for i in pf.infolist())
        assert pf.test() is None
        assert [r.outcome for r in pf.extractall(tmp_path / "out")] == ["made"] * 5
        report = pf.salvage_report()
        assert not report.anything_lost and report.lines == [] and report.lost == []
        assert report.totals == {"entries": 5, "whole": 5, "partly": 0, "lost": 0,
                                 "lost_bytes": 0}
    with pytest.raises(ValueError):
        cvpack.PackedFile(path).salvage_report()
