"""The module's exceptions; the extension raises BadPackedFile from here."""


class BadPackedFile(ValueError):
    """A packed file, or an entry of one, is damaged.

    ``entry`` is the member name it lies in (None when it lies between
    entries), ``offset`` the byte offset in the packed file where it was
    found, ``reason`` what is wrong in words, ``code`` the same as a code
    ("chunk_data_truncated", "bad_signature", ... for the framing, "unsound"
    for an entry whose contents do not decode as stored, "damaged" for a
    salvaged archive that lost something, then with ``salvage``, the
    SalvageReport, and ``reports``), ``index`` the
    entry's 0-based place in the archive (-1 for none).
    """

    def __init__(self, message, *, entry=None, offset=None, reason=None, code=None, index=None):
        super().__init__(message)
        self.entry = entry
        self.offset = offset
        self.reason = message if reason is None else reason
        self.code = code
        self.index = index

    def __reduce__(self):
        return (_rebuild, (type(self), self.args, self.__dict__))


def lost_contents(name, index, offset, length, damage):
    """The BadPackedFile for bytes offset to offset + length - 1 of an
    entry's contents, which a salvaging reading lost where the entry's
    framing broke (`damage`, a BadPackedFile, says what was found there)."""
    reason = "bytes %d to %d of its contents are lost: %s" % (offset, offset + length - 1,
                                                              damage.reason)
    return BadPackedFile("%s: %s" % (name, reason), entry=name.rstrip("/"), offset=damage.offset,
                         reason=reason, code=damage.code, index=index)


class ExtractError(OSError):
    """Some entries could not be made; ``reports`` says what became of each
    entry, the others were made."""

    def __init__(self, message, reports):
        super().__init__(message)
        self.reports = reports

    def __reduce__(self):
        return (_rebuild, (type(self), (self.args[0], self.reports), {}))


def _rebuild(cls, args, state):
    e = cls(*args)
    e.__dict__.update(state)
    return e
