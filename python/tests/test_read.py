"""Reading: what PackedFile lists and reads is what cvpack lists and
extracts; names match as on OS/2; a member read anywhere decodes only the
chunks it touches; a file object that cannot seek is read once, in order;
damage is a BadPackedFile that says where."""

import io
import json
import os
import sys
import threading
import time

import pytest

import cvpack
from conftest import CVPACK, DEMO, SOURCE, Pipe, chunk, ea_list, header, run, text_ea


def test_listing_is_what_cvpack_lists():
    listed = json.loads(run(CVPACK, "list", "--json", DEMO).stdout)["entries"]
    with cvpack.PackedFile(DEMO) as pf:
        infos = pf.infolist()
    assert len(infos) == len(listed) == 5
    for info, e in zip(infos, listed):
        assert info.filename.rstrip("/") == e["name"].replace("\\", "/")
        assert info.is_dir() == (e["kind"] == "directory")
        assert (info.file_size, info.compress_size, info.attributes) == (
            e["size"], e["packed_size"], e["attr"])
        d, t = e["fdate"], e["ftime"]
        assert (info.fyear, info.fmonth, info.fday) == (d["year"], d["month"], d["day"])
        assert (info.fhour, info.fminute, info.ftwosec) == (t["hour"], t["minute"], t["twosec"])
        assert info.date_time[0] == 1980 + e["fdate"]["year"]
        assert info.date_time[5] == 2 * e["ftime"]["twosec"]
        assert list(info.eas) == [ea["name"] for ea in e["eas"]]
    assert infos[1].raw_name == b"DOCS\\README.TXT"
    assert infos[1].eas[".LONGNAME"] == text_ea(b"Read me first")
    assert infos[1].ea_flags == {".LONGNAME": 0, ".TYPE": 0}


def test_names_are_matched_as_os2_matches_them():
    with cvpack.PackedFile(DEMO) as pf:
        info = pf.getinfo("DOCS/README.TXT")
        assert pf.getinfo("docs\\readme.txt") is info
        assert pf.getinfo("Docs/ReadMe.Txt") is info
        assert pf.getinfo("docs").filename == "DOCS/"
        with pytest.raises(KeyError):
            pf.getinfo("DOCS/README.TX")
        assert pf.namelist() == ["DOCS/", "DOCS/README.TXT", "DOCS/MANUAL.TXT", "DATA.BIN",
                                 "EMPTY.DAT"]


def test_read_and_open_give_what_extract_gives():
    with cvpack.PackedFile(DEMO) as pf:
        for name in pf.namelist():
            if name.endswith("/"):
                assert pf.read(name) == b""
                continue
            want = run(CVPACK, "extract", "-p", DEMO, name).stdout
            assert pf.read(name) == want
            f = pf.open(name)
            assert f.seekable() and f.readable()
            assert f.read(7) + f.read() == want
            f.seek(-min(3, len(want)), io.SEEK_END)
            assert f.read() == want[-3:] and f.tell() == len(want)
            f.seek(len(want) // 2)
            buf = bytearray(10)
            n = f.readinto(buf)
            assert bytes(buf[:n]) == want[len(want) // 2:len(want) // 2 + 10]
        lines = io.TextIOWrapper(pf.open("DOCS/MANUAL.TXT"), encoding="cp850").readlines()
        assert "".join(lines).encode("cp850") == pf.read("DOCS/MANUAL.TXT").replace(b"\r\n", b"\n")


def test_lines_read_across_chunks_of_one_byte():
    out = io.BytesIO()
    text = b"first line\nsecond\n\nlast, without an end"
    with cvpack.PackedFile(out, "w", chunk_size=1, level=0) as w:
        w.writestr("LINES.TXT", text)
    with cvpack.PackedFile(out).open("LINES.TXT") as f:
        assert f.readlines() == text.splitlines(keepends=True)
        f.seek(3)
        assert f.peek() == text[3:4] and f.read1(100) == text[3:4]


def short_first_chunk():
    """A file of four 1000-byte chunks whose first is a sound stream that
    expands to only 200 bytes, and the stored bytes of the other three."""
    out = io.BytesIO()
    with cvpack.PackedFile(out, "w") as w:
        w.writestr("A", b"a" * 200, date_time=(2000, 1, 1, 0, 0, 0))
    packed = out.getvalue()
    osize, csize = (int.from_bytes(packed[i:i + 4], "little") for i in (308, 312))
    assert (osize, csize < osize) == (200, True)
    stream = packed[316:316 + csize]
    rest = [bytes([65 + i]) * 1000 for i in range(3)]
    data = header(b"BIG.DAT", size=4000) + chunk(stream, osize=1000)
    for r in rest:
        data += chunk(r)
    return data, b"".join(rest)


def test_a_seek_decodes_only_the_chunk_it_lands_in(tmp_path):
    data, tail = short_first_chunk()
    path = tmp_path / "short.cvp"
    path.write_bytes(data)
    with cvpack.PackedFile(path) as pf:
        f = pf.open("BIG.DAT")
        f.seek(1000)
        assert f.read() == tail
        f.seek(2500)
        assert f.read(10) == tail[1500:1510]
        f.seek(0)
        with pytest.raises(cvpack.BadPackedFile) as e:
            f.read(1)
        assert (e.value.entry, e.value.offset, e.value.code) == ("BIG.DAT", 308, "unsound")
        assert "decodes to" in e.value.reason and isinstance(e.value, ValueError)
        with pytest.raises(cvpack.BadPackedFile):
            pf.read("BIG.DAT")
        assert pf.test() == {"BIG.DAT": "chunk 1 decodes to 200 bytes instead of 1000"}


def test_damage_says_where_and_what_came_before_stays(tmp_path, demo_bytes):
    cut = tmp_path / "cut.cvp"
    # Cut inside the stored chunk of DATA.BIN, the fourth entry.
    with cvpack.PackedFile(DEMO) as pf:
        at = pf.getinfo("DATA.BIN").header_offset + 308 + 8 + 100
    cut.write_bytes(demo_bytes[:at])
    with cvpack.PackedFile(cut) as pf:
        assert pf.namelist() == ["DOCS/", "DOCS/README.TXT", "DOCS/MANUAL.TXT"]
        d = pf.damage
        assert isinstance(d, cvpack.BadPackedFile)
        assert (d.code, d.entry, d.index) == ("chunk_data_truncated", "DATA.BIN", 3)
        assert d.offset == at - 100
        assert pf.read("DOCS/MANUAL.TXT") == cvpack.PackedFile(DEMO).read("DOCS/MANUAL.TXT")
        assert list(pf.test()) == ["DATA.BIN"]
    garbage = tmp_path / "garbage.cvp"
    garbage.write_bytes(b"this is no packed file" * 20)
    with pytest.raises(cvpack.BadPackedFile) as e:
        cvpack.PackedFile(garbage)
    assert (e.value.code, e.value.offset) == ("bad_signature", 0)
    with pytest.raises(IsADirectoryError):
        cvpack.PackedFile(tmp_path)
    with pytest.raises(FileNotFoundError):
        cvpack.PackedFile(tmp_path / "missing.cvp")


def test_a_stream_is_read_once_in_order(demo_bytes):
    pipe = Pipe(demo_bytes)
    with cvpack.PackedFile(pipe) as pf:
        assert pf.getinfo("docs/readme.txt").filename == "DOCS/README.TXT"
        assert pf.read("DOCS/README.TXT") == b"Welcome to the example packed file.\r\n"
        with pytest.raises(io.UnsupportedOperation):
            pf.read("DOCS/README.TXT")
        f = pf.open("DOCS/MANUAL.TXT")
        assert not f.seekable()
        assert f.read() == cvpack.PackedFile(DEMO).read("DOCS/MANUAL.TXT")
        assert pf.getinfo("DOCS/MANUAL.TXT").eas[b"DEMO.EDITION".decode()] == text_ea(b"2nd edition")
        assert pf.namelist() == cvpack.PackedFile(DEMO).namelist()
        with pytest.raises(KeyError):
            pf.read("NOT.THERE")
    assert pipe.given == len(demo_bytes)


def test_a_pipe_is_extracted_as_a_file_is(tmp_path, demo_bytes):
    r, w = os.pipe()
    writer = threading.Thread(target=lambda: (os.write(w, demo_bytes), os.close(w)))
    writer.start()
    with cvpack.PackedFile(open(r, "rb")) as pf:
        reports = pf.extractall(tmp_path / "pipe")
    writer.join()
    cvpack.PackedFile(DEMO).extractall(tmp_path / "file")
    assert [r.outcome for r in reports] == ["made"] * 5
    for name in ("DOCS/README.TXT", "DOCS/MANUAL.TXT", "DATA.BIN", "EMPTY.DAT"):
        assert (tmp_path / "pipe" / name).read_bytes() == (tmp_path / "file" / name).read_bytes()


def test_file_objects_that_seek(demo_bytes):
    with open(DEMO, "rb") as f:
        f.read(100)  # the archive is read from its start, the object's position untouched
        assert cvpack.PackedFile(f).read("DATA.BIN") == cvpack.PackedFile(DEMO).read("DATA.BIN")
        assert f.tell() == 100
    assert cvpack.PackedFile(io.BytesIO(demo_bytes)).namelist()[3] == "DATA.BIN"


def test_icon_png_is_what_cvpack_icons_writes(tmp_path):
    with open(os.path.join(SOURCE, "fuzz", "corpus", "icon", "ic-1x"), "rb") as f:
        icon = f.read()[1:]
    value = (0xFFF9).to_bytes(2, "little") + len(icon).to_bytes(2, "little") + icon
    eas = ea_list((b".ICON", value))
    packed = tmp_path / "icon.cvp"
    packed.write_bytes(header(b"ICON.DAT", eas=len(eas)) + eas + header(b"PLAIN.DAT"))
    assert run(CVPACK, "icons", "-q", "-d", str(tmp_path / "icons"), str(packed)).returncode == 0
    with cvpack.PackedFile(packed) as pf:
        png = pf.getinfo("ICON.DAT").icon_png()
        assert png == (tmp_path / "icons" / "ICON.DAT.png").read_bytes()
        assert pf.getinfo("PLAIN.DAT").icon_png() is None


@pytest.mark.parametrize("source", ["file", "stream"])
def test_decoding_lets_other_threads_run(tmp_path, source):
    # With the interpreter never made to switch threads, this thread runs
    # while the other is inside read() only if the core gave the GIL up.
    path = tmp_path / "big.cvp"
    data = b"".join(b"line %08d of a text that compresses\n" % i for i in range(400000))
    with cvpack.PackedFile(path, "w") as w:
        w.writestr("BIG.TXT", data)
    pf = cvpack.PackedFile(path if source == "file" else Pipe(path.read_bytes()))
    started, done, window, got, stamps = threading.Event(), threading.Event(), [], [], []

    def reader():
        started.set()
        window.append(time.perf_counter())
        if source == "file":
            got.append(pf.read("BIG.TXT"))
            window.append(time.perf_counter())
        else:  # in pieces: joining large bytes gives the GIL up by itself
            with pf.open("BIG.TXT") as f:
                parts = iter(lambda: f.read(1 << 16), b"")
                pieces = list(parts)
            window.append(time.perf_counter())
            got.append(b"".join(pieces))
        done.set()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(60)
    try:
        t = threading.Thread(target=reader)
        t.start()
        started.wait()
        while not done.is_set():
            stamps.append(time.perf_counter())
            time.sleep(0)
        t.join()
    finally:
        sys.setswitchinterval(interval)
    assert got == [data]
    assert any(window[0] < s < window[1] for s in stamps)
