#!/usr/bin/python3
"""A manifest of a folder of packed files on a Dask cluster, as JSON Lines.

    manifest_dask.py FOLDER [OUT.jsonl]              a LocalCluster of 2 workers
    manifest_dask.py FOLDER OUT.jsonl tcp://HOST:8786  a running scheduler

Against a real cluster, every worker needs the cvpack module (make install
on each machine, or PYTHONPATH) and must see FOLDER at the same path (a
shared file system, or fsspec URLs instead of paths).
"""

import glob
import json
import os
import sys

import distributed

import cvpack.dask


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    folder = argv[1]
    out = argv[2] if len(argv) > 2 else "-"
    paths = sorted(glob.glob(os.path.join(folder, "**", "*.cvp"), recursive=True))
    if len(argv) > 3:
        client = distributed.Client(argv[3])
    else:
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address=None)
        client = distributed.Client(cluster)
    with client:
        records = cvpack.dask.manifest(paths).compute()
    with (open(out, "w") if out != "-" else sys.stdout) as f:
        for r in records:
            f.write(json.dumps(r) + "\n")
    bad = sum(1 for r in records if r["status"]["code"] != "ok")
    print("%d archives, %d records, %d not ok" % (len(paths), len(records), bad), file=sys.stderr)
    return 0 if bad == 0 else 4


if __name__ == "__main__":
    sys.exit(main(sys.argv))
