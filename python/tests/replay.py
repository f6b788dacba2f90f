"""Runs packed files, hostile or damaged, through everything PackedFile
does, plainly and salvaging, in a process of its own whose memory is bounded: each must end in a
result, a BadPackedFile or an ExtractError (io.UnsupportedOperation for a
stream read out of order), never another exception, a crash or a hang, and
extracting must leave everything beside its folder as it was.

    replay.py WORK-FOLDER INPUT...      prints one line per input that went
                                        wrong, then "replayed N inputs"
"""

import io
import os
import resource
import shutil
import sys

MEMORY = 4 << 30
resource.setrlimit(resource.RLIMIT_AS, (MEMORY, MEMORY))

import cvpack  # noqa: E402 - the limit holds for the module too

EXPECTED = (cvpack.BadPackedFile, cvpack.ExtractError, io.UnsupportedOperation)
BIG = 16 << 20


class Pipe:
    def __init__(self, data):
        self.data, self.at = data, 0

    def read(self, n=-1):
        out = self.data[self.at:self.at + (n if n >= 0 else len(self.data))]
        self.at += len(out)
        return out

    def seekable(self):
        return False


def read_member(pf, info):
    if info.file_size <= BIG:
        pf.read(info)
        return
    with pf.open(info) as f:  # a large claim is read in pieces, never whole
        f.seek(info.file_size // 2)
        f.read(1 << 16)
        f.seek(0)
        while f.read(1 << 20):
            pass


def exercise(path, data, work, extract, salvage):
    steps = []
    opened = lambda file: cvpack.PackedFile(file, salvage=salvage)  # noqa: E731

    def step(name, fn):
        try:
            fn()
        except EXPECTED:
            pass
        except Exception as e:  # noqa: BLE001 - what the replay looks for
            steps.append("%s: %s: %r" % (name, type(e).__name__, e))

    names = []

    def seekable():
        try:
            pf = opened(path)
        except cvpack.BadPackedFile:
            return
        for info in pf.infolist():
            names.append(info.filename)
            step("read " + info.filename, lambda: read_member(pf, info))
        step("test", pf.test)
        if extract:
            step("extractall", lambda: pf.extractall(os.path.join(work, "in", "file")))
        if salvage:
            step("salvage_report", pf.salvage_report)

    def stream():
        step("stream test", lambda: opened(Pipe(data)).test())
        if extract:
            step("stream extractall",
                 lambda: opened(Pipe(data)).extractall(os.path.join(work, "in", "pipe")))
        pf = opened(Pipe(data))
        for name in names:
            if not name.endswith("/") and pf.getinfo(name).file_size <= BIG:
                step("stream read " + name, lambda: pf.read(name))
        if salvage:
            step("stream salvage_report", pf.salvage_report)

    step("open", seekable)
    step("stream", stream)
    if not salvage:
        step("manifest", lambda: cvpack.manifest(path))
    return ["%s%s" % ("salvaging: " if salvage else "", s) for s in steps]


def main(argv):
    work = argv[1]
    outside = os.path.join(work, "outside")
    os.makedirs(outside, exist_ok=True)
    with open(os.path.join(outside, "KEEP"), "wb") as f:
        f.write(b"keep")
    wrong = 0
    for path in argv[2:]:
        extract = not path.endswith(".noextract")
        with open(path, "rb") as f:
            data = f.read()
        for salvage in (False, True):
            os.makedirs(os.path.join(work, "in"), exist_ok=True)
            for problem in exercise(path, data, work, extract, salvage):
                print("WRONG %s: %s" % (path, problem))
                wrong += 1
            if sorted(os.listdir(work)) != ["in", "outside"] or os.listdir(outside) != ["KEEP"]:
                print("WRONG %s: something appeared or changed beside the folder" % path)
                wrong += 1
            shutil.rmtree(os.path.join(work, "in"))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss >> 10
    print("replayed %d inputs, %d wrong, peak %d MB" % (len(argv) - 2, wrong, peak))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
