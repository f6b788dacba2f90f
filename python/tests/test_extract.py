"""Extracting through the core's extractor: hostile names never reach
outside the folder, damage keeps what came before and the file it would
have replaced, the options do what cvpack extract's do, and what went wrong
is raised once everything else is made."""

import os

import pytest

import cvpack
from conftest import DEMO, Pipe, chunk, header


def hostile():
    entries = [
        (b"..\\ESCAPE.TXT", b"up"),
        (b"DEEP\\..\\..\\ESCAPE2.TXT", b"up twice"),
        (b"\\ROOTED.TXT", b"rooted"),
        (b"C:\\DRIVE.TXT", b"drive"),
        (b"LINK\\THROUGH.TXT", b"through a link"),
        (b"FINE.TXT", b"fine"),
    ]
    return b"".join(header(n, size=len(d)) + chunk(d) for n, d in entries)


@pytest.mark.parametrize("source", ["path", "stream"])
def test_hostile_names_stay_inside(tmp_path, source):
    outside = tmp_path / "outside"
    outside.mkdir()
    work = tmp_path / "work" / "in"
    work.mkdir(parents=True)
    (work / "LINK").symlink_to(outside)
    packed = tmp_path / "hostile.cvp"
    packed.write_bytes(hostile())
    pf = cvpack.PackedFile(packed if source == "path" else Pipe(packed.read_bytes()))
    with pytest.raises(cvpack.ExtractError) as e:
        pf.extractall(work)
    outcomes = {r.filename: r.outcome for r in e.value.reports}
    assert outcomes == {
        "../ESCAPE.TXT": "refused",
        "DEEP/../../ESCAPE2.TXT": "refused",
        "/ROOTED.TXT": "made",
        "C:/DRIVE.TXT": "made",
        "LINK/THROUGH.TXT": "failed",
        "FINE.TXT": "made",
    }
    assert os.listdir(outside) == []
    assert sorted(os.listdir(tmp_path / "work")) == ["in"]
    assert sorted(os.listdir(work)) == ["DRIVE.TXT", "FINE.TXT", "LINK", "ROOTED.TXT"]
    assert (work / "FINE.TXT").read_bytes() == b"fine"


def test_damage_keeps_what_came_before_and_what_it_would_replace(tmp_path, demo_bytes):
    with cvpack.PackedFile(DEMO) as pf:
        at = pf.getinfo("DATA.BIN").header_offset + 308 + 8 + 100
    cut = tmp_path / "cut.cvp"
    cut.write_bytes(demo_bytes[:at])
    out = tmp_path / "out"
    out.mkdir()
    (out / "DATA.BIN").write_bytes(b"the old contents")
    with pytest.raises(cvpack.BadPackedFile) as e:
        cvpack.PackedFile(cut).extractall(out)
    assert e.value.code == "chunk_data_truncated"
    assert [(r.filename, r.outcome) for r in e.value.reports][-2:] == [
        ("DOCS/MANUAL.TXT", "made"), ("DATA.BIN", "damaged")]
    assert (out / "DATA.BIN").read_bytes() == b"the old contents"
    assert (out / "DOCS" / "MANUAL.TXT").read_bytes() == cvpack.PackedFile(DEMO).read(
        "DOCS/MANUAL.TXT")


def test_options_are_those_of_cvpack_extract(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (out / "DATA.BIN").write_bytes(b"keep me")
    pf = cvpack.PackedFile(DEMO)
    reports = pf.extractall(out, overwrite=False, exclude=["*.TXT"])
    assert [(r.filename, r.outcome) for r in reports] == [
        ("DOCS/", "made"), ("DOCS/README.TXT", "skipped"), ("DOCS/MANUAL.TXT", "skipped"),
        ("DATA.BIN", "kept"), ("EMPTY.DAT", "made")]
    assert (out / "DATA.BIN").read_bytes() == b"keep me"
    assert not (out / "DOCS" / "README.TXT").exists()

    made = pf.extract("docs/readme.txt", tmp_path / "one", junk_paths=True, eas="none",
                      dates=False)
    assert made == str(tmp_path / "one" / "README.TXT")
    assert os.listxattr(made) == ["user.DOSATTRIB"]
    assert os.listdir(tmp_path / "one") == ["README.TXT"]

    with pytest.raises(cvpack.ExtractError, match="output limit") as e:
        pf.extractall(tmp_path / "some", ["DOCS/MANUAL.TXT", pf.getinfo("DATA.BIN")],
                      max_size=4000)
    assert [(r.filename, r.outcome) for r in e.value.reports] == [
        ("DOCS/MANUAL.TXT", "failed"), ("DATA.BIN", "skipped")]
    assert os.path.getsize(tmp_path / "some" / "DOCS" / "MANUAL.TXT") == 4000
    with pytest.raises(KeyError):
        pf.extractall(tmp_path / "none", ["NOT.THERE"])


def test_the_archive_itself_is_never_replaced(tmp_path):
    packed = tmp_path / "SELF.CVP"
    packed.write_bytes(header(b"SELF.CVP", size=5) + chunk(b"oops!"))
    with pytest.raises(cvpack.ExtractError) as e:
        cvpack.PackedFile(packed).extractall(tmp_path)
    assert e.value.reports[0].outcome in ("refused", "failed")
    assert packed.read_bytes()[:8] == b"SELF.CVP"
