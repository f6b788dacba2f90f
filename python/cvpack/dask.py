"""Manifests of many packed files on Dask: one task per archive.

    import cvpack.dask
    bag = cvpack.dask.manifest(glob.glob("/data/archives/*.cvp"))
    records = bag.compute()           # or on a cluster: Client("tcp://scheduler:8786")

Each record is the one `cvpack manifest` prints (cvpack.manifest says what
it holds); a damaged archive gives records that say so and the others go on.
"""

import glob
import os

import dask.bag

from . import manifest as _manifest

__all__ = ["manifest"]


def manifest(paths, codepage="850"):
    """A dask.bag of the records of every entry of the packed files at
    `paths` (a list of paths, or one glob pattern), in the order given, one
    partition and one task per archive."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = sorted(glob.glob(os.fsdecode(paths)))
    paths = [os.fsdecode(p) for p in paths]
    if not paths:
        return dask.bag.from_sequence([], npartitions=1)
    return dask.bag.from_sequence(paths, npartitions=len(paths)).map(
        _manifest, codepage=codepage).flatten()
