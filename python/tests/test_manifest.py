"""The manifest: `cvpack manifest` and cvpack.manifest give the same records,
field for field, with the right sums and statuses, going on past damage;
the Dask bag gives them too, also from a cluster of worker processes."""

import hashlib
import json
import os
import shutil
import subprocess
import sys

import pytest

import cvpack
import cvpack.dask
from conftest import CVPACK, DEMO, SOURCE, chunk, ea_list, header, run, text_ea


@pytest.fixture
def archives(tmp_path, demo_bytes):
    """A sound archive, one cut inside an entry, one with an entry that does
    not decode whole, one that is no packed file, one that is missing."""
    paths = {}
    paths["sound"] = DEMO
    cut = tmp_path / "cut.cvp"
    with cvpack.PackedFile(DEMO) as pf:
        cut.write_bytes(demo_bytes[:pf.getinfo("DATA.BIN").header_offset + 400])
    paths["cut"] = str(cut)
    eas = ea_list((b".SUBJECT", text_ea(b"short")))
    unsound = tmp_path / "unsound.cvp"
    unsound.write_bytes(header(b"SHORT.DAT", size=10, eas=len(eas)) + chunk(b"\x00\x04\x00", 10)
                        + eas + header(b"AFTER.DAT", size=3) + chunk(b"abc"))
    paths["unsound"] = str(unsound)
    garbage = tmp_path / "garbage.cvp"
    garbage.write_bytes(b"no packed file here" * 30)
    paths["garbage"] = str(garbage)
    paths["missing"] = str(tmp_path / "missing.cvp")
    return paths


def test_the_program_and_the_module_give_the_same_records(archives):
    order = ["sound", "cut", "garbage", "missing", "unsound"]
    done = run(CVPACK, "manifest", *[archives[k] for k in order])
    assert done.returncode == 3  # a damaged archive among them
    printed = [json.loads(line) for line in done.stdout.decode().splitlines()]
    assert printed == [r for k in order for r in cvpack.manifest(archives[k])]
    assert b"cut.cvp: damaged" in done.stderr and b"missing.cvp: cannot open" in done.stderr
    assert {r["archive"] for r in printed} == {archives[k] for k in order}


def test_records_hold_the_sums_and_statuses(archives):
    sound = cvpack.manifest(archives["sound"])
    whole = hashlib.sha256(open(DEMO, "rb").read()).hexdigest()
    with cvpack.PackedFile(DEMO) as pf:
        assert [r["path"] for r in sound] == [i.filename.rstrip("/") for i in pf.infolist()]
        for r, info in zip(sound, pf.infolist()):
            assert r["archive_sha256"] == whole
            assert r["raw_name"] == info.raw_name.hex()
            assert r["kind"] == ("directory" if info.is_dir() else "file")
            assert (r["size"], r["attributes"], r["mtime"]) == (
                info.file_size, info.attributes, info.mtime)
            assert r["sha256"] == (None if info.is_dir()
                                   else hashlib.sha256(pf.read(info)).hexdigest())
            assert r["eas"] == {n: {"sha256": hashlib.sha256(v).hexdigest(), "size": len(v)}
                                for n, v in info.eas.items()}
            assert r["status"] == {"code": "ok", "message": "ok"}

    cut = cvpack.manifest(archives["cut"])
    assert [r["status"]["code"] for r in cut] == ["ok"] * 3 + ["chunk_data_truncated"]
    assert cut[-1]["path"] == "DATA.BIN" and cut[-1]["sha256"] is None
    assert cut[0]["archive_sha256"] == hashlib.sha256(open(archives["cut"], "rb").read()).hexdigest()

    short, after = cvpack.manifest(archives["unsound"])
    assert short["status"]["code"] == "unsound" and "decodes to" in short["status"]["message"]
    assert short["sha256"] is None and list(short["eas"]) == [".SUBJECT"]
    assert after["status"]["code"] == "ok"
    assert after["sha256"] == hashlib.sha256(b"abc").hexdigest()

    (garbage,) = cvpack.manifest(archives["garbage"])
    assert (garbage["kind"], garbage["path"], garbage["status"]["code"]) == (
        "archive", None, "bad_signature")
    (missing,) = cvpack.manifest(archives["missing"])
    assert missing["status"]["code"] == "cannot_open" and missing["archive_sha256"] is None


def many(tmp_path, archives, n=24):
    paths = []
    for i in range(n):
        kind = ["sound", "cut", "unsound", "garbage"][i % 4]
        p = tmp_path / ("many%02d.cvp" % i)
        shutil.copy(archives[kind], p)
        paths.append(str(p))
    return paths


def test_the_dask_bag_gives_the_records_in_order(tmp_path, archives):
    paths = many(tmp_path, archives, 8)
    bag = cvpack.dask.manifest(paths)
    assert bag.npartitions == len(paths)
    assert bag.compute(scheduler="sync") == [r for p in paths for r in cvpack.manifest(p)]
    assert cvpack.dask.manifest(str(tmp_path / "many*.cvp")).compute(scheduler="sync") == \
        bag.compute(scheduler="sync")


def test_a_local_cluster_of_two_worker_processes_gives_the_serial_records(tmp_path, archives):
    distributed = pytest.importorskip("distributed")
    paths = many(tmp_path, archives)
    serial = [r for p in paths for r in cvpack.manifest(p)]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None,
                                  silence_logs=50) as cluster:
        with distributed.Client(cluster) as client:
            records = cvpack.dask.manifest(paths).compute()
            workers = client.run(os.getpid)
    assert len(set(workers.values())) == 2 and os.getpid() not in workers.values()
    assert records == serial


def test_the_example_writes_the_serial_records(tmp_path, archives):
    folder = tmp_path / "folder"
    folder.mkdir()
    paths = many(folder, archives, 6)
    out = tmp_path / "out.jsonl"
    done = subprocess.run([sys.executable, os.path.join(SOURCE, "examples", "manifest_dask.py"),
                           str(folder), str(out)], capture_output=True, timeout=300)
    assert done.returncode == 4, done.stderr  # some archives are damaged
    written = [json.loads(line) for line in out.read_text().splitlines()]
    assert written == [r for p in sorted(paths) for r in cvpack.manifest(p)]
