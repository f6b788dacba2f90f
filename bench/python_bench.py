#!/usr/bin/python3
"""The Python module's figures for cvbench (which prints them beside the
peers'):

    python_bench.py read ARCHIVE MEMBER     PackedFile.read, written to stdout
    python_bench.py timed ROUNDS ARCHIVE MEMBER
        opening the archive and reading the member into /dev/null, timed in
        the interpreter (its start and the import left out), ROUNDS rounds
        after one untimed; prints the median in seconds
    python_bench.py stream ARCHIVE MEMBER   the member read through open() in 1 MB pieces
    python_bench.py idle                    the interpreter with the module imported
    python_bench.py threads ROUNDS MEMBER ARCHIVE...
        one thread reading every archive's member in turn, then one thread
        per archive at once, ROUNDS rounds taken in turn; prints the two
        medians in seconds
"""

import sys

import cvpack


def read(archive, member):
    with cvpack.PackedFile(archive) as pf:
        return pf.read(member)


def main(argv):
    what = argv[1]
    if what == "idle":
        return 0
    if what == "read":
        sys.stdout.buffer.write(read(argv[2], argv[3]))
        return 0
    if what == "timed":
        import statistics
        import time

        rounds, archive, member = int(argv[2]), argv[3], argv[4]
        times = []
        with open("/dev/null", "wb") as sink:
            for r in range(rounds + 1):
                t0 = time.perf_counter()
                sink.write(read(archive, member))
                if r > 0:
                    times.append(time.perf_counter() - t0)
        print("%.6f" % statistics.median(times))
        return 0
    if what == "stream":
        with cvpack.PackedFile(argv[2]) as pf, pf.open(argv[3]) as f:
            while f.read(1 << 20):
                pass
        return 0
    if what == "threads":
        import statistics
        import threading
        import time

        rounds, member, archives = int(argv[2]), argv[3], argv[4:]
        serial, parallel = [], []
        for r in range(rounds + 1):  # the first round warms up, untimed
            t0 = time.perf_counter()
            for a in archives:
                read(a, member)
            t1 = time.perf_counter()
            threads = [threading.Thread(target=read, args=(a, member)) for a in archives]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            t2 = time.perf_counter()
            if r > 0:
                serial.append(t1 - t0)
                parallel.append(t2 - t1)
        print("%.6f %.6f" % (statistics.median(serial), statistics.median(parallel)))
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
