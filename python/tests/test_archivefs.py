"""fsspec: the protocol cvp, registered by importing cvpack and, once
installed, by fsspec's entry point; lookups as OS/2 makes them; Dask reading
members of several archives through it with no code of ours."""

import os
import subprocess
import sys

import dask.bag
import fsspec
import pytest

import cvpack
import cvpack.archivefs
from conftest import DEMO, SOURCE


def test_members_open_through_chained_urls():
    assert fsspec.get_filesystem_class("cvp") is cvpack.archivefs.PackedFileSystem
    assert cvpack.fsspec.PackedFileSystem is cvpack.archivefs.PackedFileSystem
    with fsspec.open("cvp://docs\\readme.txt::" + DEMO) as f:
        assert f.read() == cvpack.PackedFile(DEMO).read("DOCS/README.TXT")
    with fsspec.open("cvp://DOCS/MANUAL.TXT::file://" + DEMO, "rt", encoding="cp850") as f:
        assert f.readline() == "Section 1\n"


def test_importing_cvpack_registers_the_protocol_before_or_after_fsspec():
    for first, second in (("cvpack", "fsspec"), ("fsspec", "cvpack")):
        probe = ("import %s, %s; print(fsspec.get_filesystem_class('cvp').__name__)"
                 % (first, second))
        done = subprocess.run([sys.executable, "-c", probe], capture_output=True)
        assert done.stdout.strip() == b"PackedFileSystem", (first, done.stderr)


def test_ls_info_glob_and_walk_follow_os2_rules():
    fs = fsspec.filesystem("cvp", fo=DEMO)
    assert fs.ls("docs", detail=False) == ["DOCS/README.TXT", "DOCS/MANUAL.TXT"]
    assert fs.ls("", detail=False) == ["DOCS", "DATA.BIN", "EMPTY.DAT"]
    info = fs.info("Docs/ReadMe.txt")
    assert (info["name"], info["type"], info["size"]) == ("DOCS/README.TXT", "file", 37)
    assert fs.isdir("docs") and not fs.exists("docs/nothing")
    assert fs.glob("docs/*.txt") == ["DOCS/MANUAL.TXT", "DOCS/README.TXT"]
    assert fs.glob("**/*.DAT") == ["EMPTY.DAT"]
    assert list(fs.walk("")) == [("", ["DOCS"], ["DATA.BIN", "EMPTY.DAT"]),
                                 ("DOCS", [], ["README.TXT", "MANUAL.TXT"])]
    assert fs.cat("data.bin") == cvpack.PackedFile(DEMO).read("DATA.BIN")
    with pytest.raises(FileNotFoundError):
        fs.info("NOT.THERE")


def test_dask_reads_members_of_several_archives(tmp_path):
    second = tmp_path / "second.cvp"
    with cvpack.PackedFile(second, "w") as w:
        w.writestr("NOTES/A.TXT", "one\ntwo\n")
    urls = ["cvp://DOCS/README.TXT::" + DEMO, "cvp://notes/a.txt::" + str(second)]
    lines = dask.bag.concat([dask.bag.read_text(u) for u in urls]).compute(scheduler="sync")
    assert lines == ["Welcome to the example packed file.\n", "one\n", "two\n"]
    _, blocks = dask.bytes.read_bytes("cvp://DOCS/MANUAL.TXT::" + DEMO, blocksize=1000)
    got = dask.compute(*blocks[0], scheduler="sync")
    assert b"".join(got) == cvpack.PackedFile(DEMO).read("DOCS/MANUAL.TXT")


def test_an_installed_copy_registers_the_protocol_on_the_installed_library(tmp_path):
    build = os.environ.get("CV_BINARY_DIR")
    if not build:
        pytest.skip("CV_BINARY_DIR is not set: no build to install from")
    done = subprocess.run(["cmake", "--install", build, "--prefix", "/usr"],
                          env=dict(os.environ, DESTDIR=str(tmp_path)), capture_output=True)
    assert done.returncode == 0, done.stderr
    site = tmp_path / "usr" / "lib" / "python3" / "dist-packages"
    assert (site / "cvpack" / "archivefs.py").exists()
    [library] = (tmp_path / "usr" / "lib").glob("*/libcvpack.so.0")
    # fsspec finds the protocol before anything imports cvpack; the module
    # then runs on the libcvpack installed beside it, found by its run path
    # (or where the linker is told to look, when built without one).
    probe = ("import sys, fsspec; assert 'cvpack' not in sys.modules; "
             "print(fsspec.open('cvp://DATA.BIN::%s').open().read(3).hex()); "
             "print(*{l.split()[-1] for l in open('/proc/self/maps') if 'libcvpack' in l})"
             % DEMO)
    env = dict(os.environ, PYTHONPATH=str(site))
    env.pop("LD_LIBRARY_PATH", None)
    if os.environ.get("CV_INSTALL_RPATH") == "OFF":
        env["LD_LIBRARY_PATH"] = str(library.parent)
    done = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, cwd=SOURCE)
    assert done.returncode == 0, done.stderr
    head, loaded = done.stdout.decode().split("\n")[:2]
    assert head == cvpack.PackedFile(DEMO).read("DATA.BIN")[:3].hex()
    assert loaded == os.path.realpath(library)
