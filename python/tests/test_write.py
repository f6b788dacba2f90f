"""Writing: what PackedFile writes reads back in cvpack and in cvunpack,
with the EAs, dates and attributes it was given or found on disk; names no
reader could unpack are refused; no half-made archive appears."""

import io
import json
import os
import time

import pytest

import cvpack
from conftest import CVPACK, CVUNPACK, run, text_ea


def test_writestr_reads_back_in_both_programs(tmp_path):
    path = tmp_path / "new.cvp"
    big = bytes(range(256)) * 4000  # several chunks
    with cvpack.PackedFile(path, "w", chunk_size=65536) as w:
        w.writestr("DOCS/README.TXT", "Read me\r\n", eas={".SUBJECT": "Notes", "APP.BIN": b"\xfe\xff\x01\x00\x07"},
                   ea_flags={"APP.BIN": 0x80}, date_time=(1996, 3, 14, 9, 26, 52), attributes=0x21)
        w.writestr("DOCS/BIG.DAT", big, date_time=(2001, 1, 2, 3, 4, 5))
        w.writestr("EMPTY/", b"", date_time=(1999, 12, 31, 23, 59, 58))
        assert not path.exists()  # written beside its name until closed
    listed = json.loads(run(CVPACK, "list", "--json", str(path)).stdout)["entries"]
    assert [e["name"] for e in listed] == ["DOCS", "DOCS\\README.TXT", "DOCS\\BIG.DAT", "EMPTY"]
    readme = listed[1]
    assert (readme["attr"], readme["fdate"], readme["ftime"]) == (
        0x21, {"year": 16, "month": 3, "day": 14}, {"hour": 9, "minute": 26, "twosec": 26})
    assert [(ea["name"], ea["flags"]) for ea in readme["eas"]] == [(".SUBJECT", 0), ("APP.BIN", 0x80)]
    assert run(CVPACK, "test", "-q", str(path)).returncode == 0

    out = tmp_path / "out"
    out.mkdir()
    unpacked = run(CVUNPACK, str(path), cwd=out)
    assert unpacked.returncode == 0, unpacked.stderr
    assert (out / "DOCS" / "BIG.DAT").read_bytes() == big
    assert (out / "DOCS" / "README.TXT").read_bytes() == b"Read me\r\n"
    assert os.getxattr(out / "DOCS" / "README.TXT", "user..SUBJECT") == text_ea(b"Notes")
    assert time.gmtime(os.stat(out / "DOCS" / "BIG.DAT").st_mtime)[:6] == (2001, 1, 2, 3, 4, 4)
    with cvpack.PackedFile(path) as pf:
        info = pf.getinfo("docs/readme.txt")
        assert (info.date_time, info.attributes, info.ea_flags["APP.BIN"]) == (
            (1996, 3, 14, 9, 26, 52), 0x21, 0x80)
        copy = io.BytesIO()
        with cvpack.PackedFile(copy, "w", chunk_size=65536) as w:
            for i in pf.infolist():
                w.writestr(i, pf.read(i))
    assert copy.getvalue() == path.read_bytes()


def test_write_takes_a_file_with_its_metadata(tmp_path):
    src = tmp_path / "NOTES.TXT"
    src.write_bytes(b"notes")
    os.setxattr(src, "user..LONGNAME", text_ea(b"My notes"))
    os.setxattr(src, "user.DOSATTRIB", b"0x22\0")
    os.utime(src, (0, time.mktime((2005, 6, 7, 8, 9, 10, 0, 0, -1))))
    os.chmod(src, 0o444)
    (tmp_path / "FOLDER").mkdir()
    path = tmp_path / "a.cvp"
    with cvpack.PackedFile(path, "w") as w:
        w.write(src, "KEEP/NOTES.TXT")
        w.write(tmp_path / "FOLDER", "FOLDER")
    with cvpack.PackedFile(path) as pf:
        assert pf.namelist() == ["KEEP/", "KEEP/NOTES.TXT", "FOLDER/"]
        info = pf.getinfo("KEEP/NOTES.TXT")
        assert info.eas == {".LONGNAME": text_ea(b"My notes")}
        assert info.date_time == (2005, 6, 7, 8, 9, 10)
        assert info.attributes == 0x23  # hidden and archived kept, read-only from the mode
        assert pf.read(info) == b"notes"


@pytest.mark.parametrize("name", ["../ESCAPE.TXT", "A:B.TXT", "NAME\u20ac.TXT", "", "x" * 300])
def test_names_no_reader_could_unpack_are_refused(tmp_path, name):
    path = tmp_path / "r.cvp"
    with cvpack.PackedFile(path, "w") as w:
        with pytest.raises(ValueError):
            w.writestr(name, b"data")
        with pytest.raises(ValueError):
            w.writestr("OK.TXT", b"", eas={"DOSATTRIB": b"\xfd\xff\x00\x00"})
        w.writestr("OK.TXT", b"still fine")
    assert cvpack.PackedFile(path).read("OK.TXT") == b"still fine"


def test_no_half_made_archive_appears(tmp_path):
    path = tmp_path / "half.cvp"
    path.write_bytes(b"the old one")
    with pytest.raises(RuntimeError):
        with cvpack.PackedFile(path, "w") as w:
            w.writestr("A.TXT", b"a")
            raise RuntimeError("cut short")
    assert path.read_bytes() == b"the old one"
    assert sorted(os.listdir(tmp_path)) == ["half.cvp"]


def test_a_duplicate_name_is_warned_of(tmp_path):
    with cvpack.PackedFile(tmp_path / "d.cvp", "w") as w:
        w.writestr("A.TXT", b"1")
        with pytest.warns(UserWarning, match="Duplicate name"):
            w.writestr("a.txt", b"2")
