"""Corvane packed files (archives made on OS/2), shaped like zipfile.

    with cvpack.PackedFile("backup.cvp") as pf:
        for info in pf.infolist():
            print(info.filename, info.file_size, info.date_time, info.eas)
        data = pf.read("DOCS/README.TXT")

Names are matched as OS/2 matches them: ASCII case ignored, ``\\`` or ``/``
between components.  Decoding runs in the core without the GIL.  Damage is
raised as BadPackedFile (a ValueError).  ``PackedFile(..., salvage=True)``
reads on past damage and gets back every entry it did not touch:

    with cvpack.PackedFile("floppy.cvp", salvage=True) as pf:
        try:
            pf.extractall("out")      # everything it got back
        except cvpack.BadPackedFile as e:
            print(e.salvage)          # what was lost, as cvpack test --salvage says

``cvpack.archivefs`` (also ``cvpack.fsspec``) makes archives a file system
of fsspec's (protocol ``cvp``), ``cvpack.manifest`` and ``cvpack.dask.manifest`` give records of
every entry for bulk work.
"""

import collections
import errno
import io
import os
import stat
import sys
import time
import warnings

from . import _cvpack
from . import _errors
from ._errors import BadPackedFile, ExtractError

__all__ = [
    "BadPackedFile",
    "ExtractError",
    "ExtractReport",
    "LostRange",
    "PackedFile",
    "PackedInfo",
    "SalvageReport",
    "SalvagedEntry",
    "manifest",
]

#: The chunk size new archives are cut into, as cvpack create's.
DEFAULT_CHUNK_SIZE = 262144
_FILE_DIRECTORY = 0x10
_FILE_ARCHIVED = 0x20


class PackedInfo:
    """One entry of a packed file, as zipfile.ZipInfo is one of a zip.

    filename       the stored name decoded from the code page, ``/`` between
                   components, a directory's ending in ``/`` (a byte that
                   does not decode is kept as os.fsdecode keeps it)
    raw_name       the stored bytes
    file_size      the size its header gives (0 for a directory)
    compress_size  the bytes its chunks store
    date_time      (year, month, day, hour, minute, second), as zipfile's
    fyear, fmonth, fday, fhour, fminute, ftwosec
                   the stamp's fields as stored (years since 1980, seconds / 2)
    mtime          the moment the stamp names, ISO 8601 local time, or None
    attributes     the OS/2 attribute word
    eas            EA name -> the value as stored (type word first)
    ea_flags       EA name -> its flag byte (0x80: critical)
    ea_fault       what is wrong with the EA block, "" when it is sound
    header_offset  where the entry's header lies in the packed file
    index          its 0-based place in the packed file
    damaged        salvaging (PackedFile(..., salvage=True)): True when the
                   entry did not come back whole as far as the reading
                   knows: its framing broke (what it lost is then known when
                   listed), or, read in order, a chunk of it decoded short
    lost           salvaging: the (offset, length) ranges of its contents
                   that are lost; reading any of their bytes raises
                   BadPackedFile, the rest reads as ever
    """

    # What the core gives of an entry as it is; eas and ea_flags are made
    # from its list of EAs.
    _GIVEN = ("filename", "raw_name", "file_size", "compress_size", "fyear", "fmonth", "fday",
              "fhour", "fminute", "ftwosec", "mtime", "attributes", "ea_fault", "chunks", "index",
              "header_offset", "damaged", "lost")
    __slots__ = _GIVEN + ("eas", "ea_flags", "_ea_list", "_pos")

    def __init__(self, filename="NoName", date_time=(1980, 1, 1, 0, 0, 0)):
        self.filename = filename
        self.raw_name = b""
        self.file_size = 0
        self.compress_size = 0
        self.fyear, self.fmonth, self.fday, self.fhour, self.fminute, self.ftwosec = _stamp(
            date_time
        )
        self.mtime = None
        self.attributes = _FILE_DIRECTORY if filename.endswith("/") else _FILE_ARCHIVED
        self.eas = {}
        self.ea_flags = {}
        self.ea_fault = ""
        self.header_offset = None
        self.index = None
        self.chunks = 0
        self.damaged = False
        self.lost = []
        self._ea_list = []
        self._pos = None

    @classmethod
    def _from(cls, d, pos):
        info = cls.__new__(cls)
        info._pos = pos
        info._update(d)
        return info

    def _update(self, d):
        for key in self._GIVEN:
            setattr(self, key, d[key])
        self._ea_list = d["eas"]
        self.eas = {name: value for name, _, value, _ in self._ea_list}
        self.ea_flags = {name: flags for name, flags, _, _ in self._ea_list}

    @property
    def date_time(self):
        return (
            1980 + self.fyear,
            self.fmonth,
            self.fday,
            self.fhour,
            self.fminute,
            2 * self.ftwosec,
        )

    def is_dir(self):
        return self.filename.endswith("/")

    def icon_png(self, size=0):
        """The entry's icon (its .ICON EA) as the PNG `cvpack icons` writes,
        of the image nearest `size` pixels wide (0: the largest); None when it
        has none.  ValueError when the icon cannot be drawn."""
        return _cvpack._icon_png([(raw, value) for _, _, value, raw in self._ea_list], size)

    def __repr__(self):
        return "<PackedInfo filename=%r file_size=%d compress_size=%d>" % (
            self.filename,
            self.file_size,
            self.compress_size,
        )


def _stamp(date_time):
    year, month, day, hour, minute, second = date_time[:6]
    if not 1980 <= year <= 2107:
        raise ValueError("a packed file's dates lie in 1980 to 2107, not %d" % year)
    return (year - 1980, month, day, hour, minute, second // 2)


class ExtractReport:
    """What became of one entry: outcome is "made", "kept" (a file of its
    name stands there and was kept), "skipped", "refused" (its name cannot
    be made beneath the folder), "damaged", "failed" or, salvaging, "lost"
    (none of its contents came; not made); path is where it went beneath
    the folder; notes are (level, text) pairs; lost, of a damaged or lost
    one, the (offset, length) ranges of its contents that did not come back
    (holes in the file made)."""

    __slots__ = ("filename", "index", "outcome", "path", "notes", "failed", "lost")

    def __init__(self, d):
        self.filename = d["filename"]
        self.index = d["index"]
        self.outcome = d["outcome"]
        self.path = d["path"]
        self.notes = d["notes"]
        self.failed = d["failed"]
        self.lost = d["lost"]

    def __repr__(self):
        return "<ExtractReport %r %s%s>" % (
            self.filename,
            self.outcome,
            "".join("; " + text for _, text in self.notes),
        )


LostRange = collections.namedtuple("LostRange", "offset length to_end index damage text")
LostRange.__doc__ = """Bytes of the packed file a salvaging reading passed over: offset and
length (0 for damage that cost an entry the rest of its framing but no
bytes), to_end (the packed file ends in it), index (of the entry whose
framing it broke, or None between entries), damage (a BadPackedFile: what
was found where it begins), text (the line cvpack says of it)."""

SalvagedEntry = collections.namedtuple("SalvagedEntry", "index filename recovery lost ea_lost size")
SalvagedEntry.__doc__ = """An entry a salvaging reading did not get back whole: recovery is
"partly" or "lost" (none of its contents came), lost the (offset, length)
ranges of its contents that did not come back sound, ea_lost whether its
EA block was lost, size its contents' size."""


class SalvageReport:
    """What a salvaging reading got back and what it lost, the core's report
    that `cvpack test --salvage` prints (and gives in --json as "salvage").

    lost           every range of the packed file passed over, a LostRange
    entries        every entry not recovered whole, a SalvagedEntry
    totals         {"entries", "whole", "partly", "lost", "lost_bytes"}: the
                   entries found, how many came back whole, in part or not
                   at all, and the bytes of the packed file lost
    lines          what cvpack says of it, a line each (none when nothing
                   was lost); str() of the report joins them
    anything_lost  a range passed over (even an empty one) or an entry not
                   whole
    """

    __slots__ = ("lost", "entries", "totals", "lines", "anything_lost")

    def __init__(self, d):
        self.lost = [LostRange(r["offset"], r["length"], r["to_end"], r["index"], r["damage"],
                               r["text"]) for r in d["lost"]]
        self.entries = [SalvagedEntry(e["index"], e["filename"], e["recovery"], e["lost"],
                                      e["ea_lost"], e["size"]) for e in d["entries"]]
        self.totals = d["totals"]
        self.lines = d["lines"]
        self.anything_lost = d["anything_lost"]

    def __str__(self):
        return "\n".join(self.lines)

    def __repr__(self):
        t = self.totals
        return "<SalvageReport %d entries: %d whole, %d in part, %d lost; %d bytes lost>" % (
            t["entries"], t["whole"], t["partly"], t["lost"], t["lost_bytes"])


def _key(name):
    return _cvpack._name_key(name)


def _own_descriptor(fileobj):
    """A descriptor of the file object's file with an offset of its own, or
    None when it has none."""
    try:
        fd = fileobj.fileno()
    except (AttributeError, OSError, ValueError):
        return None
    flush = getattr(fileobj, "flush", None)
    if flush is not None:
        try:
            flush()
        except (OSError, ValueError):
            pass
    try:
        return os.open("/proc/self/fd/%d" % fd, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return os.dup(fd)


def _seekable(fileobj):
    try:
        return bool(fileobj.seekable())
    except (AttributeError, OSError, ValueError):
        return False


class _Index:
    """A packed file that can seek: read anywhere through the core's index
    (salvaging, one built by a salvaging reading)."""

    seekable = True

    def __init__(self, fd, codepage, salvage=False):
        self.archive = _cvpack._Archive(fd, codepage, salvage)
        self.infos = [PackedInfo._from(d, i) for i, d in enumerate(self.archive.entries())]
        self.keys = {}
        for info in self.infos:
            self.keys.setdefault(_key(info.filename), []).append(info)
        self.damage = self.archive.damage()
        first = self.damage
        if salvage and first is None:
            lost = self.archive.lost()
            first = lost[0]["damage"] if lost and lost[0]["offset"] == 0 else None
        if not self.infos and first is not None and first.offset == 0:
            # Not a packed file at all, as zipfile says of a file that is no zip.
            raise first

    def find(self, name):
        found = self.keys.get(_key(name))
        if not found:
            raise KeyError("There is no item named %r in the archive" % name)
        return found[-1]

    def all_named(self, name):
        return self.keys.get(_key(name), [])

    def read(self, info):
        return self.archive.read(info._pos)

    def open(self, info):
        return PackedMember(self.archive.cursor(info._pos), info)

    def test(self):
        return self.archive.test()

    def extract(self, folder, members, options, threads):
        select = None if members is None else {m.index for m in members}
        return self.archive.extract(folder, select, options, threads)

    def salvage_report(self):
        report = self.archive.salvage_report()
        if report is None:
            # Every chunk decoded, as a test does (which keeps its report).
            self.archive.test()
            report = self.archive.salvage_report()
        return SalvageReport(report)


class _Stream:
    """A packed file that cannot seek: read once, in order.  Entries already
    passed keep their PackedInfo; their contents are gone."""

    seekable = False

    def __init__(self, fileobj, codepage, fd=None, salvage=False):
        self.stream = _cvpack._Stream(fileobj.read, codepage, salvage)
        self.fd = fd
        self.broke = None  # salvaging: what broke the framing of the entry read last
        self.infos = []
        self.keys = {}
        self.current = None  # the entry being read, between its header and its end
        self.touched = False  # whether any of the current entry's chunks were taken
        self.member = None  # the PackedStreamMember reading the current entry
        self.finished = False
        self.damage = None

    def event(self, want_data):
        ev = self.stream.advance(want_data)
        kind = ev[0]
        if kind == "entry":
            self.current = PackedInfo._from(ev[1], len(self.infos))
            self.touched = False
            self.broke = None
            self.infos.append(self.current)
            self.keys.setdefault(_key(self.current.filename), []).append(self.current)
        elif kind == "chunk":
            self.touched = True
        elif kind == "entry_end":
            self.current._update(ev[1])
            self.current = None
        elif kind == "end":
            self.finished = True
        elif kind == "lost":
            if ev[1]["index"] is not None:
                self.broke = ev[1]["damage"]
        else:
            self.finished = True
            self.current = None
            self.damage = ev[1]
        return ev

    def leave_current(self, keep_untouched=False):
        """Reads on to the end of the entry being read (unless nothing of it
        was read yet and keep_untouched)."""
        if self.member is not None:
            self.member._detach()
            self.member = None
        if keep_untouched and self.current is not None and not self.touched:
            return
        while self.current is not None:
            self.event(False)

    def read_all(self):
        self.leave_current()
        while not self.finished:
            self.event(False)

    def seek_entry(self, name):
        """Reads on to the header of the next entry of that name (or of that
        very PackedInfo), which becomes the current one."""
        wanted = name if isinstance(name, PackedInfo) else None
        key = _key(name.filename if wanted else name)
        passed = [i for i in self.keys.get(key, []) if i is not self.current or self.touched]
        if passed and (wanted is None or wanted in passed):
            # Not looked for further on: that would pass everything else.
            raise io.UnsupportedOperation(
                "%s: passed already; a packed file that cannot seek is read once, in order"
                % passed[-1].filename)
        if self.current is not None and not self.touched and _key(self.current.filename) == key:
            if wanted is None or wanted is self.current:
                self.leave_current(keep_untouched=True)
                return self.current
        self.leave_current()
        while not self.finished:
            ev = self.event(False)
            if ev[0] == "entry" and _key(self.current.filename) == key:
                return self.current
        if self.damage is not None:
            raise self.damage
        raise KeyError("There is no item named %r in the archive" % name)

    def find(self, name):
        known = self.keys.get(_key(name))
        if known:
            return known[-1]
        return self.seek_entry(name)

    def all_named(self, name):
        self.read_all()
        return self.keys.get(_key(name), [])

    def lost_fault(self, info):
        """Salvaging, the BadPackedFile for the contents an entry read to its
        end lost where its framing broke; None when they are whole."""
        if not info.lost or self.broke is None or info is not self.infos[-1]:
            return None
        offset, length = info.lost[-1]
        return _errors.lost_contents(info.filename, info.index, offset, length, self.broke)

    def contents(self, info):
        """The rest of the current entry's contents, read to its end."""
        parts, fault = [], None
        while self.current is info:
            ev = self.event(True)
            if ev[0] == "chunk":
                _, data, sound, chunk, offset, osize, delivered = ev
                parts.append(data)
                if not sound and fault is None:
                    reason = "chunk %d decodes to %d bytes instead of %d" % (chunk, delivered, osize)
                    fault = BadPackedFile(
                        "%s: chunk %d at offset %d: %s" % (info.filename, chunk, offset, reason),
                        entry=info.filename.rstrip("/"),
                        offset=offset,
                        reason=reason,
                        code="unsound",
                        index=info.index,
                    )
            elif ev[0] == "error":
                raise ev[1]
        if fault is None:
            fault = self.lost_fault(info)
        if fault is not None:
            raise fault
        return b"".join(parts)

    def read(self, info):
        info = self.seek_entry(info)
        if info.is_dir():
            self.leave_current()
            return b""
        return self.contents(info)

    def open(self, info):
        info = self.seek_entry(info)
        self.member = PackedStreamMember(self, info)
        return self.member

    def test(self):
        self.leave_current(keep_untouched=True)
        found, damage = self.stream.test()
        self._ran_to_end(damage)
        return found, damage

    def extract(self, folder, members, options, threads):
        self.leave_current(keep_untouched=True)
        select = None
        if members is not None:
            keys = {_key(m if isinstance(m, str) else m.filename) for m in members}
            select = lambda name: _key(name) in keys  # noqa: E731
        result = self.stream.extract(folder, select, options, self.fd)
        self._ran_to_end(result[1])
        return result

    def salvage_report(self):
        self.read_all()
        return SalvageReport(self.stream.salvage_report())

    def _ran_to_end(self, damage):
        # What the core read past is known only by its outcome.
        self.current = None
        self.finished = True
        self.damage = damage


class PackedMember(io.BufferedIOBase):
    """A member of a packed file that can seek: readable and seekable; a
    seek decodes only the chunk it lands in, reading on decodes each chunk
    once.  A read() that runs into bytes that cannot be given (a chunk that
    decodes short, bytes salvage lost) raises BadPackedFile; readinto()
    gives the bytes before them first."""

    def __init__(self, cursor, info):
        super().__init__()
        self._c = cursor
        self._pos = 0
        self._size = info.file_size
        self.name = info.filename
        self.mode = "rb"

    def readable(self):
        return True

    def seekable(self):
        return True

    def _check(self):
        if self.closed:
            raise ValueError("I/O operation on closed file.")

    def read(self, size=-1):
        self._check()
        data = self._c.read(self._pos, -1 if size is None or size < 0 else size)
        self._pos += len(data)
        return data

    def read1(self, size=-1):
        self._check()
        if size is None or size < 0:
            return self.read(-1)
        data = self._c.peek(self._pos)[:size]
        self._pos += len(data)
        return data

    def peek(self, size=0):
        self._check()
        return self._c.peek(self._pos)

    def readinto(self, b):
        self._check()
        n = self._c.readinto(self._pos, b)
        self._pos += n
        return n

    readinto1 = readinto

    def seek(self, offset, whence=io.SEEK_SET):
        self._check()
        if whence == io.SEEK_SET:
            pos = offset
        elif whence == io.SEEK_CUR:
            pos = self._pos + offset
        elif whence == io.SEEK_END:
            pos = self._size + offset
        else:
            raise ValueError("invalid whence (%r)" % whence)
        if pos < 0:
            raise ValueError("negative seek position %d" % pos)
        self._pos = pos
        return pos

    def tell(self):
        self._check()
        return self._pos


class PackedStreamMember(io.RawIOBase):
    """A member of a packed file read once, in order: readable, not
    seekable.  Anything else done with its PackedFile reads past it."""

    def __init__(self, source, info):
        super().__init__()
        self._s = source
        self._info = info
        self._buf = b""
        self._fault = None
        self.name = info.filename
        self.mode = "rb"

    def readable(self):
        return True

    def _detach(self):
        self._s = None

    def readinto(self, b):
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        while not self._buf:
            s = self._s
            if s is None or s.current is not self._info:
                if self._fault is None and s is not None:
                    self._fault = s.lost_fault(self._info)
                if self._fault is not None:
                    raise self._fault
                if s is None:
                    raise ValueError("the packed file was read past this member")
                return 0
            ev = s.event(True)
            if ev[0] == "chunk":
                _, data, sound, chunk, offset, osize, delivered = ev
                self._buf = data
                if not sound:
                    reason = "chunk %d decodes to %d bytes instead of %d" % (chunk, delivered, osize)
                    self._fault = BadPackedFile(
                        "%s: chunk %d at offset %d: %s" % (self.name, chunk, offset, reason),
                        entry=self.name,
                        offset=offset,
                        reason=reason,
                        code="unsound",
                        index=self._info.index,
                    )
            elif ev[0] == "error":
                raise ev[1]
        n = min(len(b), len(self._buf))
        b[:n] = self._buf[:n]
        self._buf = self._buf[n:]
        return n


class PackedFile:
    """A packed file, read (mode "r") or written (mode "w").

    file is a path or a binary file object.  One that can seek is read
    anywhere: listing reads only the headers and EA blocks, a member read
    decodes only its chunks.  One that cannot (a pipe, a socket) is read
    once, in order: looking up a name reads on to it, and an entry passed
    cannot be read again (io.UnsupportedOperation).  A seekable file object
    without a descriptor is copied once into a temporary file.

    codepage is the code page of the stored names (437, 850, 852, 857, 860,
    861, 863, 865, 866, 932, any iconv knows, or "raw"); level (0 stores
    every chunk, 1 to 9), chunk_size and threads are the writer's.

    salvage=True reads on past damage, as `cvpack test --salvage` and
    `extract --salvage` do: after damage the core looks forward for the next
    plausible header and goes on from there.  infolist() then holds every
    entry it found, in archive order; one that did not come back whole is
    marked (PackedInfo.damaged, .lost), and reading its lost bytes raises
    BadPackedFile while the rest reads as ever.  test() and extractall()
    salvage too, and salvage_report() says what was lost.  Salvaging, a
    file that can seek is read whole when opened (the search may need any
    of its bytes), where a plain open reads only the framing.
    """

    def __init__(self, file, mode="r", codepage="850", salvage=False, *, level=6,
                 chunk_size=DEFAULT_CHUNK_SIZE, threads=1):
        if mode not in ("r", "w"):
            raise ValueError("PackedFile requires mode 'r' or 'w'")
        if salvage and mode != "r":
            raise ValueError("salvage=True requires mode 'r'")
        self.mode = mode
        self.codepage = codepage
        self.salvage = bool(salvage)
        self.filename = None
        self._src = None
        self._writer = None
        self._closed = False
        if isinstance(file, (str, bytes, os.PathLike)):
            self.filename = os.fsdecode(file)
        else:
            self.filename = getattr(file, "name", None)
            if not isinstance(self.filename, str):
                self.filename = None
        if mode == "r":
            self._src = _open_source(file, codepage, self.salvage)
        else:
            target = os.fsencode(file) if self.filename is not None and not hasattr(
                file, "write") else file
            self._writer = _cvpack._Writer(target, codepage, level, chunk_size, threads)
            self._written = {}  # name keys -> whether a directory
            self._eas_codepage = codepage

    # --- reading -------------------------------------------------------------

    def _reading(self):
        if self._closed:
            raise ValueError("Attempt to use a closed PackedFile")
        if self._src is None:
            raise ValueError("the PackedFile was opened for writing")
        return self._src

    @property
    def damage(self):
        """The damage that ended the reading of the packed file (as far as it
        was read), or None; salvaging, None but for a read error (see
        salvage_report())."""
        return self._reading().damage

    def salvage_report(self):
        """Salvaging, what was got back and what was lost, a SalvageReport:
        every range of the packed file passed over, every entry not whole,
        and the totals, every chunk decoded.  Of a file that can seek, from
        the last test() or extractall(), or else from a test run now; of a
        stream, of all of it (what is not read yet is read now)."""
        if not self.salvage:
            raise ValueError("salvage_report() requires salvage=True")
        return self._reading().salvage_report()

    def infolist(self):
        src = self._reading()
        if not src.seekable:
            src.read_all()
        return list(src.infos)

    def namelist(self):
        return [i.filename for i in self.infolist()]

    def getinfo(self, name):
        if isinstance(name, PackedInfo):
            return name
        return self._reading().find(name)

    def read(self, name):
        src = self._reading()
        if src.seekable:
            info = self.getinfo(name)
            return b"" if info.is_dir() else src.read(info)
        return src.read(name)

    def open(self, name, mode="r"):
        if mode != "r":
            raise ValueError("open() requires mode 'r'")
        src = self._reading()
        if src.seekable:
            return src.open(self.getinfo(name))
        return src.open(name)

    def test(self):
        """None when every entry decodes as stored, else {member name: what
        is wrong}; damage between entries comes under None.  Salvaging, the
        reading goes on past damage: an entry whose framing broke says so,
        the ranges lost between entries come under None, and
        salvage_report() then says what was lost."""
        src = self._reading()
        found, damage = src.test()
        problems = {name: "; ".join(p) for _, name, p in found}
        if damage is not None and damage.entry is None:
            problems[None] = str(damage)
        if self.salvage:
            between = [r.text for r in src.salvage_report().lost if r.index is None]
            if between:
                problems[None] = "; ".join(between)
        return problems or None

    def extractall(self, path=None, members=None, *, overwrite=True, eas="user", ea_sidecar=False,
                   xdg=False, longnames=False, junk_paths=False, max_size=None, dates=True,
                   attributes=True, include=None, exclude=None, threads=1):
        """Unpacks beneath `path` (the current folder by default; made with
        its parents) as `cvpack extract` does, with the same safety: nothing
        outside the folder is ever created or changed, a file replaces one
        standing there only once complete and sound.

        members: names or PackedInfo objects to take (default all); include
        and exclude: shell patterns matched as OS/2 matches names.  overwrite
        False keeps existing files; eas "user", "os2" or "none" says where
        EAs go, ea_sidecar keeps refused ones beside the file, xdg sets the
        desktop's attributes, longnames names entries by their .LONGNAME EA,
        junk_paths drops folders, max_size bounds the bytes written; dates
        and attributes False leave the stamps and attribute words unset.

        Returns an ExtractReport per entry taken.  A damaged archive raises
        BadPackedFile once what came before it is unpacked; entries that
        failed or were refused raise ExtractError once every other entry is
        made; both carry .reports.

        Salvaging, the reading goes on past damage: of a file whose framing
        broke, the chunks that came go to their offsets and the rest stays
        holes to its size; it gets no date, no attributes nor the EAs it
        lost, and never replaces a file standing at its name; one of which
        nothing came is not made (outcome "lost").  When anything was lost,
        BadPackedFile (code "damaged") is raised once everything else is
        made, with .reports and .salvage, the SalvageReport."""
        src = self._reading()
        if members is not None:
            members = list(members)
            if src.seekable:
                taken = []
                for m in members:
                    if isinstance(m, PackedInfo):
                        taken.append(m)
                    else:
                        named = src.all_named(m)
                        if not named:
                            raise KeyError("There is no item named %r in the archive" % m)
                        taken.extend(named)
                members = taken
        options = {
            "replace_existing": overwrite,
            "eas": eas,
            "ea_sidecar": ea_sidecar,
            "desktop_attributes": xdg,
            "long_names": longnames,
            "junk_paths": junk_paths,
            "max_bytes": max_size,
            "dates": dates,
            "attributes": attributes,
            "include": list(include or []),
            "exclude": list(exclude or []),
        }
        folder = os.getcwd() if path is None else os.fspath(path)
        found, damage, _ = src.extract(folder, members, options, threads)
        reports = [ExtractReport(d) for d in found]
        if damage is not None:
            damage.reports = reports
            raise damage
        if self.salvage:
            report = src.salvage_report()
            if report.anything_lost:
                total = report.lines[-1]
                e = BadPackedFile("%s: %s" % (self.filename or "the packed file", total),
                                  offset=report.lost[0].offset if report.lost else None,
                                  reason=total, code="damaged", index=-1)
                e.reports, e.salvage = reports, report
                raise e
        failed = [r for r in reports if r.failed]
        if failed:
            raise ExtractError(
                "%d of %d entries not made: %s"
                % (len(failed), len(reports), "; ".join(
                    "%s: %s" % (r.filename, ", ".join(t for _, t in r.notes) or r.outcome)
                    for r in failed[:5])),
                reports,
            )
        return reports

    def extract(self, member, path=None, **options):
        """Unpacks one member (with extractall's options); returns the path
        it was made at."""
        reports = self.extractall(path, [member], **options)
        folder = os.getcwd() if path is None else os.fspath(path)
        made = [r for r in reports if r.path is not None]
        if not made:
            return None
        return os.path.join(folder, made[-1].path)

    # --- writing -------------------------------------------------------------

    def _writing(self):
        if self._closed:
            raise ValueError("Attempt to write to a closed PackedFile")
        if self._writer is None:
            raise ValueError("write() requires mode 'w'")
        return self._writer

    def _new_name(self, stored_key, directory):
        """False for a folder written already; a name written already is
        warned of, as zipfile does (the later entry replaces the earlier one
        when unpacked, as on OS/2)."""
        if stored_key in self._written:
            if directory and self._written[stored_key]:
                return False
            warnings.warn("Duplicate name: %r" % stored_key, UserWarning, stacklevel=3)
        return True

    def _parents(self, parents, stamp):
        # A reader makes no missing folder: each is an entry of its own.
        for p in parents:
            key = _key(p)
            if key not in self._written:
                self._written[key] = True
                self._writer.add_directory(p, _FILE_DIRECTORY, stamp, [])

    def write(self, filename, arcname=None):
        """Adds a file or directory from disk with its user. extended
        attributes as EAs, its modification time and its attribute word, as
        cvpack create reads them; a directory alone, not what it holds."""
        w = self._writing()
        if arcname is None:
            arcname = os.path.splitdrive(os.fsdecode(filename))[1]
            parts = [p for p in arcname.replace(os.sep, "/").split("/") if p not in ("", ".", "..")]
            arcname = "/".join(parts)
        stored, parents = w.stored_name(arcname)
        self._parents(parents, _cvpack._Stamp(*_stamp(time.localtime()[:6])))
        directory = stat.S_ISDIR(os.stat(filename).st_mode)
        if not self._new_name(_key(stored), directory):
            return
        _, notes = w.add_path(os.fsencode(filename), stored)
        self._written[_key(stored)] = directory
        for note in notes:
            warnings.warn("%s: %s" % (os.fsdecode(filename), note), UserWarning, stacklevel=2)

    def writestr(self, arcname, data, eas=None, date_time=None, attributes=None, ea_flags=None):
        """Adds an entry of `data` (str is stored as UTF-8) named arcname
        (a name ending in "/" is a directory).  eas: EA name -> value as
        stored (type word first) or a str (a text EA in the code page);
        ea_flags: EA name -> flag byte; date_time: a 6-tuple, now by default;
        attributes: the attribute word (0x20, archived, for a file; 0x10 for
        a directory).  arcname may be a PackedInfo, whose date, attributes
        and EAs are then the defaults."""
        w = self._writing()
        if isinstance(arcname, PackedInfo):
            info = arcname
            name = info.filename
            if date_time is None:
                date_time = info.date_time
            if attributes is None:
                attributes = info.attributes
            if eas is None:
                eas = info.eas
                ea_flags = dict(info.ea_flags, **(ea_flags or {}))
        else:
            name = arcname
        directory = name.endswith("/") or name.endswith("\\")
        if isinstance(data, str):
            data = data.encode("utf-8")
        if directory and len(data):
            raise ValueError("%s: a directory holds no data" % name)
        if attributes is None:
            attributes = _FILE_DIRECTORY if directory else _FILE_ARCHIVED
        stamp = _cvpack._Stamp(*_stamp(date_time or time.localtime()[:6]))
        flags = ea_flags or {}
        ea_list = []
        for ea_name, value in (eas or {}).items():
            if isinstance(value, str):
                value = _cvpack._ea_text(value, self._eas_codepage)
            ea_list.append((ea_name, flags.get(ea_name, 0), bytes(value)))
        stored, parents = w.stored_name(name)
        self._parents(parents, stamp)
        if not self._new_name(_key(stored), directory):
            return
        if directory:
            w.add_directory(stored, attributes, stamp, ea_list)
        else:
            w.add_file(stored, attributes, stamp, ea_list, data)
        self._written[_key(stored)] = directory

    # --- both ----------------------------------------------------------------

    def close(self):
        """Ends the work; an archive being written is finished and put in
        place under its name."""
        if self._closed:
            return
        self._closed = True
        if self._writer is not None:
            w, self._writer = self._writer, None
            w.finish()
        self._src = None

    def _abandon(self):
        if self._writer is not None:
            self._writer.discard()
            self._writer = None
        self._closed = True
        self._src = None

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        # An archive whose writing was cut short by an exception is not put
        # in place: no half-made archive appears under the name.
        if kind is not None and self._writer is not None:
            self._abandon()
        else:
            self.close()

    def __del__(self):
        # Never closed: an archive being written is not put in place (its
        # end may not have come), and that is said.
        try:
            if self._writer is not None:
                self._abandon()
                warnings.warn("PackedFile %r was never closed: no archive was written"
                              % self.filename, ResourceWarning, stacklevel=2)
        except Exception:  # noqa: BLE001 - nothing can be said from here
            pass

    def __repr__(self):
        return "<cvpack.PackedFile filename=%r mode=%r>" % (self.filename, self.mode)


def _open_source(file, codepage, salvage):
    if isinstance(file, (str, bytes, os.PathLike)):
        path = os.fspath(file)
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            st = os.fstat(fd)
            if stat.S_ISDIR(st.st_mode):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        except BaseException:
            os.close(fd)
            raise
        if stat.S_ISREG(st.st_mode) or stat.S_ISBLK(st.st_mode):
            return _Index(fd, codepage, salvage)
        # A FIFO or a character device: read once, in order.
        return _Stream(open(fd, "rb", buffering=0, closefd=True), codepage, salvage=salvage)
    if not hasattr(file, "read"):
        raise TypeError("PackedFile needs a path or a binary file object, not %r" % type(file))
    if _seekable(file):
        fd = _own_descriptor(file)
        if fd is None:
            fd = _spool(file)
        return _Index(fd, codepage, salvage)
    fd = None
    try:
        fd = file.fileno()
    except (AttributeError, OSError, ValueError):
        pass
    return _Stream(file, codepage, fd, salvage)


def _spool(fileobj):
    import tempfile

    spool = tempfile.TemporaryFile()
    try:
        fileobj.seek(0)
        while True:
            block = fileobj.read(1 << 20)
            if not block:
                break
            spool.write(block)
        spool.flush()
        return os.dup(spool.fileno())
    finally:
        spool.close()


def manifest(path, codepage="850"):
    """The records `cvpack manifest` prints for the packed file at path, as
    dicts: one per entry (archive, archive_sha256, path, raw_name, kind,
    size, sha256, mtime, attributes, eas, status), and one of kind "archive"
    for damage between entries or a file that cannot be opened."""
    import json

    name = os.fspath(path)
    return [json.loads(r) for r in _cvpack._manifest(os.fsencode(name), os.fsdecode(name),
                                                     codepage)]


class _WhenImported:
    """A finder on sys.meta_path that runs `then` on a module as soon as it
    is imported, without importing it now (fsspec takes longer to import
    than reading many archives)."""

    def __init__(self, name, then):
        self.name, self.then = name, then

    def find_spec(self, name, path=None, target=None):
        if name != self.name:
            return None
        import importlib.util

        sys.meta_path.remove(self)
        spec = importlib.util.find_spec(name)
        if spec is not None and spec.loader is not None:
            exec_module, then = spec.loader.exec_module, self.then

            def run(module):
                exec_module(module)
                then(module)

            spec.loader.exec_module = run
        return spec


def _register_fsspec(fsspec):
    fsspec.register_implementation("cvp", "cvpack.archivefs.PackedFileSystem", clobber=True)


# The protocol is there once both are imported, in either order.
if "fsspec" in sys.modules:
    _register_fsspec(sys.modules["fsspec"])
else:
    sys.meta_path.insert(0, _WhenImported("fsspec", _register_fsspec))


def __getattr__(name):
    # cvpack.fsspec names the file system after the library it plugs into;
    # it is loaded on first use, as fsspec itself is.
    if name == "fsspec":
        from . import archivefs

        return archivefs
    raise AttributeError("module 'cvpack' has no attribute %r" % name)
