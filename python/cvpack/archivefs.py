"""A packed file as a read-only file system of fsspec's, protocol ``cvp``.

    import fsspec
    with fsspec.open("cvp://DOCS/README.TXT::/data/a.cvp") as f:
        text = f.read()
    fs = fsspec.filesystem("cvp", fo="/data/a.cvp")
    fs.ls("DOCS"), fs.info("docs/readme.txt"), fs.glob("DOCS/*.TXT"), list(fs.walk(""))

Lookups follow OS/2's rules: ASCII case ignored, ``\\`` or ``/`` between
components; names are given back as stored.  Dask's read_bytes and
read_text read members of many archives through it.  Registered when cvpack
is imported and, once installed, through fsspec's entry point.
"""

import fnmatch

import fsspec
from fsspec.archive import AbstractArchiveFileSystem

from . import PackedFile, _key

__all__ = ["PackedFileSystem"]


class PackedFileSystem(AbstractArchiveFileSystem):
    """The members of one packed file, read-only.

    fo: the packed file, a path or URL (opened through fsspec, with
    target_protocol and target_options) or a binary file object;
    codepage: of the stored names (default 850)."""

    root_marker = ""
    protocol = "cvp"
    cachable = False

    def __init__(self, fo="", mode="r", target_protocol=None, target_options=None,
                 codepage="850", **kwargs):
        super().__init__(**kwargs)
        if mode != "r":
            raise ValueError("a packed file system is read-only")
        self.of = None
        if isinstance(fo, str):
            local = target_protocol in (None, "file", "local") and "://" not in fo
            if local:
                self.fo = fo
            else:
                self.of = fsspec.open(fo, mode="rb", protocol=target_protocol,
                                      **(target_options or {}))
                self.fo = self.of.__enter__()
        else:
            self.fo = fo
        self.packed = PackedFile(self.fo, codepage=codepage)
        self.dir_cache = None

    @classmethod
    def _strip_protocol(cls, path):
        return super()._strip_protocol(path).replace("\\", "/").strip("/")

    def close(self):
        self.packed.close()
        if self.of is not None:
            self.of.__exit__(None, None, None)
            self.of = None

    def _get_dirs(self):
        if self.dir_cache is not None:
            return
        # Keyed by the folded name; every folder an entry lies in is one,
        # whether or not the archive holds an entry for it.
        cache, children = {}, {"": []}

        def add(name, entry):
            key = _key(name)
            if key in cache:
                if entry["type"] == "file" or cache[key].get("implied"):
                    cache[key].update(entry)
                return
            cache[key] = entry
            children.setdefault(key, [])
            parent = name.rsplit("/", 1)[0] if "/" in name else ""
            if parent and _key(parent) not in cache:
                add(parent, {"name": parent, "type": "directory", "size": 0, "implied": True})
            children[_key(parent)].append(key)

        for info in self.packed.infolist():
            name = info.filename.strip("/")
            if not name:
                continue
            add(name, {
                "name": name,
                "type": "directory" if info.is_dir() else "file",
                "size": info.file_size,
                "compress_size": info.compress_size,
                "mtime": info.mtime,
                "attributes": info.attributes,
            })
        self.dir_cache = cache
        self._children = children

    def _entry(self, path):
        self._get_dirs()
        path = self._strip_protocol(path)
        if path == "":
            return {"name": "", "type": "directory", "size": 0}
        entry = self.dir_cache.get(_key(path))
        if entry is None:
            raise FileNotFoundError(path)
        return entry

    def info(self, path, **kwargs):
        entry = dict(self._entry(path))
        entry.pop("implied", None)
        return entry

    def ls(self, path, detail=True, **kwargs):
        entry = self._entry(path)
        if entry["type"] != "directory":
            found = [self.info(path)]
        else:
            found = [self.info(self.dir_cache[k]["name"]) for k in self._children[_key(entry["name"])]]
        return found if detail else [e["name"] for e in found]

    def glob(self, path, **kwargs):
        """Names matching a pattern, ASCII case ignored; ``*``, ``?`` and
        ``[...]`` match within one component, ``**`` any number of them."""
        pattern = self._strip_protocol(path)
        if not any(c in pattern for c in "*?["):
            return [self.info(pattern)["name"]] if self.exists(pattern) else []
        self._get_dirs()
        parts = _key(pattern).split("/")
        found = []
        for key, entry in self.dir_cache.items():
            if _match(parts, key.split("/")):
                found.append(entry["name"])
        return sorted(found)

    def _open(self, path, mode="rb", block_size=None, autocommit=True, cache_options=None,
              **kwargs):
        if mode != "rb":
            raise NotImplementedError("a packed file system is read-only")
        entry = self._entry(path)
        if entry["type"] == "directory":
            raise IsADirectoryError(path)
        return self.packed.open(entry["name"])


def _match(pattern, name):
    if not pattern:
        return not name
    if pattern[0] == "**":
        return any(_match(pattern[1:], name[i:]) for i in range(len(name) + 1))
    return bool(name) and fnmatch.fnmatchcase(name[0], pattern[0]) and _match(pattern[1:], name[1:])
