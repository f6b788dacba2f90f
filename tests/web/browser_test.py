#!/usr/bin/env python3
"""The browser page, end to end: headless Chromium loads it from a local
server and is given packed files through the file picker; what it shows and
saves is compared with what the native programs say of the same files.

    browser_test.py --site DIR --native BUILD_DIR --artifacts DIR

Exit status 0 when every check passes, 1 when one fails, 77 (skipped) when
no Chromium is installed.  A screenshot of the demo's listing is kept in the
artefacts folder."""
import argparse
import base64
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import traceback
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


# --- packed files made for the checks ------------------------------------------

def header(name, *, directory=False, fsize=0, feasize=0, attr=0, stamp=(46, 12, 22, 12, 0, 0)):
    fname = name + b"\0" * (260 - len(name))
    return fname + struct.pack("<I6hiiII16s", attr, *stamp, feasize, fsize, 0xA5,
                               1 if directory else 0, b"\0" * 16)


def stored_file(name, data, chunk=1_000_000, eas=b"", **kw):
    out = [header(name, fsize=len(data), feasize=len(eas), **kw)]
    for at in range(0, len(data), chunk):
        piece = data[at:at + chunk]
        out.append(struct.pack("<ii", len(piece), len(piece)) + piece)
    out.append(eas)
    return b"".join(out)


def ea_list(items):
    """An FEA2LIST of (flags, name, value) items, each entry 4-byte aligned."""
    entries = []
    for flags, name, value in items:
        e = struct.pack("<BBH", flags, len(name), len(value)) + name + b"\0" + value
        entries.append(e + b"\0" * (-(len(e) + 4) % 4))
    body = b""
    for i, e in enumerate(entries):
        nxt = len(e) + 4 if i + 1 < len(entries) else 0
        body += struct.pack("<I", nxt) + e
    return struct.pack("<I", 4 + len(body)) + body


def ea_text(text):
    return struct.pack("<HH", 0xFFFD, len(text)) + text


# Names a page must show as text: markup, a script, and bytes that read
# differently in code pages 850 and 866.
HOSTILE_NAMES = [b"<img src=x onerror=\"document.body.dataset.pwned='1'\">",
                 b"<b>bold</b>&amp;.TXT", b"CAF\x82\\\x9a\xa0\xe1.TXT"]


def short_chunks(archive, index):
    """The archive with each compressed chunk of entry `index` cut to half its
    stream, the framing kept in step: those chunks decode short."""
    at, out = 0, []
    for i in range(index + 1):
        feasize, fsize = struct.unpack_from("<ii", archive, at + 276)
        directory = archive[at + 288] & 1
        at += 308
        done, cut = 0, 0
        while not directory and done < fsize:
            osize, csize = struct.unpack_from("<ii", archive, at)
            if i == index and csize < osize:
                half = csize // 2
                out.append((at, csize, struct.pack("<ii", osize, half) +
                            archive[at + 8:at + 8 + half]))
                cut += 1
            at += 8 + csize
            done += osize
        at += max(feasize, 0)
    assert out, "entry %d has no compressed chunk" % index
    for where, csize, chunk in reversed(out):
        archive = archive[:where] + chunk + archive[where + 8 + csize:]
    return archive


def hostile_archive():
    eas = ea_list([(0, b".COMMENTS", ea_text(b"<script>document.body.dataset.pwned='2'</script>"))])
    return b"".join([stored_file(n, b"x" * i, eas=eas if i == 0 else b"")
                     for i, n in enumerate(HOSTILE_NAMES)])


# --- comparing with the native programs ------------------------------------------

def run(args, cwd, check=True):
    r = subprocess.run(args, cwd=cwd, capture_output=True)
    if check and r.returncode != 0:
        raise AssertionError("%s exited %d: %s" % (args, r.returncode, r.stderr.decode()))
    return r


def native_listing(cvpack, archive, codepage="850"):
    """cvpack list --json and the rows of its table, keyed by entry index."""
    import json
    d = os.path.dirname(archive)
    doc = json.loads(run([cvpack, "list", "--json", "-O", codepage, os.path.basename(archive)],
                         d, check=False).stdout)
    table = run([cvpack, "list", "-O", codepage, os.path.basename(archive)], d,
                check=False).stdout.decode().splitlines()
    # Size Packed [Ratio] Date Time Attr EAs EA-bytes Name: a directory has no ratio.
    return doc, [line.split() for line in table[2:2 + len(doc["entries"])]]


def native_test(cvpack, archive, codepage="850"):
    """cvpack test: per shown name its FAILED and WARNING lines, the summary,
    and what it said on standard error."""
    d = os.path.dirname(archive)
    r = run([cvpack, "test", "-O", codepage, os.path.basename(archive)], d, check=False)
    lines = r.stdout.decode().splitlines()
    said = {}
    for line in lines[:-1]:
        kind, rest = line.split(" ", 1)
        if kind == "OK":
            said.setdefault(rest, [])
        else:
            name, what = rest.split(": ", 1)
            said.setdefault(name, []).append(kind + ": " + what)
    return said, lines[-1], r.stderr.decode()


def ea_shown(ea):
    """An EA as the page's list line shows it."""
    t = ea["type"]
    kind = "text" if t == 0xFFFD else "binary" if t == 0xFFFE else "type 0x%04x" % t
    value = ea["text"] if "text" in ea else " ".join(
        "%02x" % b for b in base64.b64decode(ea["base64"]))
    line = "%s (%s, %d bytes): %s" % (ea["name"], kind, ea["size"], value)
    return line + (" [critical]" if ea["flags"] & 0x80 else "")


ROWS_JS = """[...document.querySelectorAll('#rows tr')].map(tr => ({
    cells: [...tr.children].map(td => td.textContent),
    eas: [...tr.querySelectorAll('.eas li')].map(li => li.textContent),
    status: [...tr.querySelector('.status').childNodes].map(n => n.textContent)
        .filter(t => t.length > 0)}))"""


class Checks:
    def __init__(self, args, page, browser, work, downloads):
        self.args, self.page, self.browser = args, page, browser
        self.work, self.downloads = work, downloads
        self.cvpack = os.path.join(args.native, "cvpack")
        self.cvunpack = os.path.join(args.native, "cvunpack")
        self.url = args.url

    def open(self, archive, slice_size=None, codepage=None):
        q = "?slice=%d" % slice_size if slice_size else ""
        self.page.navigate(self.url + "index.html" + q)
        if codepage:
            self.select_codepage(codepage, wait=False)
        self.page.set_file("#file", archive)
        return self.page.wait_for(
            "['done','damaged','failed'].includes(document.body.dataset.state) && "
            "document.body.dataset.state", timeout=60)

    def select_codepage(self, cp, wait=True):
        self.page.evaluate("(() => { const s = document.getElementById('codepage'); "
                           "s.value = %r; s.dispatchEvent(new Event('change')); })()" % cp)
        if wait:
            self.page.wait_for("document.body.dataset.codepage === %r" % cp)

    def message(self):
        return self.page.evaluate("document.getElementById('message').textContent")

    def rows(self):
        return self.page.evaluate(ROWS_JS)

    def download(self, click_js, timeout=60):
        self.browser.drop_events()
        self.page.evaluate(click_js)
        begun = self.browser.event("Browser.downloadWillBegin", timeout=timeout)
        self.browser.event("Browser.downloadProgress",
                           lambda p: p["guid"] == begun["guid"] and p["state"] == "completed",
                           timeout=timeout)
        with open(os.path.join(self.downloads, begun["guid"]), "rb") as f:
            return begun["suggestedFilename"], f.read()

    def compare_listing(self, archive, codepage="850"):
        doc, table = native_listing(self.cvpack, archive, codepage)
        said, summary, _ = native_test(self.cvpack, archive, codepage)
        rows = self.rows()
        entries = doc["entries"]
        assert len(rows) == len(entries), "%d rows, cvpack lists %d" % (len(rows), len(entries))
        for row, e, t in zip(rows, entries, table):
            name, size, packed, stamp, attrs, _, _, _ = row["cells"]
            shown = e["name"] + ("\\" if e["kind"] == "directory" else "")
            where = "row %d (%s)" % (e["index"], shown)
            assert name == shown, "%s: name %r" % (where, name)
            assert (int(size), int(packed)) == (e["size"], e["packed_size"]), \
                "%s: sizes %s, %s" % (where, size, packed)
            # The table's date, time and attribute letters: after the sizes
            # (and a ratio for a file) come date, time, letters.
            k = 3 if e["kind"] == "file" else 2
            assert stamp == t[k] + " " + t[k + 1], "%s: stamp %r, cvpack %r" % (where, stamp, t[k:k + 2])
            assert attrs == t[k + 2], "%s: attributes %r, cvpack %r" % (where, attrs, t[k + 2])
            assert row["eas"] == [ea_shown(ea) for ea in e["eas"]], \
                "%s: EAs %r, cvpack %r" % (where, row["eas"], e["eas"])
            expect = said.get(shown, None)
            assert expect is not None, "%s: cvpack test says nothing of it" % where
            assert row["status"] == (expect or ["OK"]), \
                "%s: status %r, cvpack test %r" % (where, row["status"], expect)
        totals = self.page.evaluate(
            "[...document.querySelectorAll('#totals td')].map(td => td.textContent)")
        assert (int(totals[1]), int(totals[2])) == (doc["archive"]["totals"]["size"],
                                                    doc["archive"]["totals"]["packed_size"]), totals
        name = os.path.basename(archive)
        assert self.message().splitlines()[-1] == summary, \
            "message %r, cvpack test %r" % (self.message(), summary)
        return doc

    # Each check: a docstring saying what it proves.

    def check_demo_listing(self):
        """The demo, read 7 bytes at a time, lists as cvpack lists and tests it."""
        demo = os.path.join(self.work, "demo.cvp")
        assert self.open(demo, slice_size=7) == "done"
        self.compare_listing(demo)
        os.makedirs(self.args.artifacts, exist_ok=True)
        self.page.screenshot(os.path.join(self.args.artifacts, "listing.png"))

    def check_drop(self):
        """A file dropped on the page opens as one chosen with the picker."""
        self.page.navigate(self.url + "index.html")
        box = self.page.evaluate("(() => { const r = document.getElementById('drop')"
                                 ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()")
        data = {"items": [], "files": [os.path.join(self.work, "demo.cvp")], "dragOperationsMask": 1}
        for kind in ("dragEnter", "dragOver", "drop"):
            self.page.call("Input.dispatchDragEvent",
                           {"type": kind, "x": box[0], "y": box[1], "data": data})
        assert self.page.wait_for("['done','damaged','failed'].includes(document.body.dataset.state)"
                                  " && document.body.dataset.state") == "done"
        assert len(self.rows()) == 5

    def check_download_file(self):
        """A file downloaded from the page is the file cvunpack and cvpack extract unpack."""
        demo = os.path.join(self.work, "demo.cvp")
        assert self.open(demo) == "done"
        out = os.path.join(self.work, "unpacked")
        os.makedirs(out, exist_ok=True)
        run([self.cvunpack, demo], out)
        for index, path in ((2, "DOCS/MANUAL.TXT"), (3, "DATA.BIN"), (4, "EMPTY.DAT")):
            name, data = self.download(
                "document.querySelector('#rows tr[data-index=\"%d\"] button').click()" % index)
            assert name == os.path.basename(path), "saved as %r" % name
            with open(os.path.join(out, path), "rb") as f:
                assert data == f.read(), "%s differs from what cvunpack made" % path
            member = path.replace("/", "\\")
            extracted = run([self.cvpack, "extract", "-p", demo, member], self.work).stdout
            assert data == extracted, "%s differs from cvpack extract -p" % path

    def check_download_zip(self):
        """The zip from the page is the one cvpack convert makes, and holds the files."""
        demo = os.path.join(self.work, "demo.cvp")
        assert self.open(demo) == "done"
        name, data = self.download("document.getElementById('zip').click()")
        assert name == "demo.zip", "saved as %r" % name
        out = os.path.join(self.work, "unpacked-zip")
        os.makedirs(out, exist_ok=True)
        run([self.cvunpack, demo], out)
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            assert z.testzip() is None
            names = z.namelist()
            assert names == ["DOCS/", "DOCS/README.TXT", "DOCS/MANUAL.TXT", "DATA.BIN",
                             "EMPTY.DAT"], names
            for n in names[1:]:
                with open(os.path.join(out, n), "rb") as f:
                    assert z.read(n) == f.read(), n
            # The OS/2 EA field travels with each entry that has EAs.
            extra = z.getinfo("DOCS/README.TXT").extra
            assert struct.unpack_from("<H", extra, 0)[0] == 9, extra
        converted = os.path.join(self.work, "native.zip")
        r = run([self.cvpack, "convert", demo, converted], self.work, check=False)
        assert r.returncode == 0, "cvpack convert: " + r.stderr.decode()
        with open(converted, "rb") as f:
            assert data == f.read(), "the page's zip differs from cvpack convert's"

    def check_damaged(self):
        """A truncated archive: the damage named as cvpack test names it, what came before listed."""
        with open(os.path.join(self.work, "demo.cvp"), "rb") as f:
            demo = f.read()
        damaged = os.path.join(self.work, "damaged.cvp")
        with open(damaged, "wb") as f:
            f.write(demo[:2000])
        assert self.open(damaged, slice_size=300) == "damaged"
        _, summary, said = native_test(self.cvpack, damaged)
        text = said.strip().split(": ", 2)[2]
        assert ("damaged.cvp is damaged: " + text + ".") in self.message(), \
            "message %r, cvpack %r" % (self.message(), said)
        self.compare_listing(damaged)

    def check_short_chunks(self):
        """Chunks that decode short fail their entry as cvpack test says, and the
        file saved from the page is the one cvunpack makes of it (zeros after the
        bytes each chunk gave, also after the last)."""
        with open(os.path.join(self.work, "demo.cvp"), "rb") as f:
            demo = f.read()
        damaged = os.path.join(self.work, "short.cvp")
        with open(damaged, "wb") as f:
            f.write(short_chunks(demo, 2))
        assert self.open(damaged) == "damaged"
        self.compare_listing(damaged)
        out = os.path.join(self.work, "unpacked-short")
        os.makedirs(out, exist_ok=True)
        run([self.cvunpack, damaged], out, check=False)
        _, data = self.download("document.querySelector('#rows tr[data-index=\"2\"] button').click()")
        with open(os.path.join(out, "DOCS", "MANUAL.TXT"), "rb") as f:
            assert data == f.read(), "the saved file differs from what cvunpack made"

    def check_tester_findings(self):
        """What only testing finds, found as cvpack test finds it: a stream that
        ends without its END token is a warning, an EA named as one of
        unpacking's own records a failure."""
        # A copy reaching before the chunk's first byte, then zeros, no END token.
        stream = bytes([0x00, 0x06, 0x3B, 0x00, 0x00])
        findings = os.path.join(self.work, "findings.cvp")
        with open(findings, "wb") as f:
            f.write(header(b"ODD.TXT", fsize=2) + struct.pack("<ii", 2, len(stream)) + stream +
                    stored_file(b"RESERVED.TXT", b"x",
                                eas=ea_list([(0, b"DOSATTRIB", ea_text(b"0x1"))])))
        assert self.open(findings) == "damaged"
        self.compare_listing(findings)

    def check_claimed_sizes(self):
        """Chunks that claim a megabyte each and give nothing: the saved file is
        cut at a bound in proportion to the input, saying so, instead of
        holding 50 MB of zeros from 808 bytes."""
        claims = os.path.join(self.work, "claims.cvp")
        with open(claims, "wb") as f:
            f.write(header(b"ZEROS.BIN", fsize=50_000_000) +
                    b"".join(struct.pack("<ii", 1_000_000, 2) + b"\x09\x09" for _ in range(50)))
        assert self.open(claims) == "damaged"
        name, data = self.download("document.querySelector('#rows button').click()")
        assert len(data) <= (16 << 20) + 64 * os.path.getsize(claims), len(data)
        assert data == bytes(len(data))
        assert "the file saved ends at byte" in self.message(), self.message()

    def check_names_are_text(self):
        """Markup in names and EA values is shown as text and never runs; code pages switch."""
        hostile = os.path.join(self.work, "hostile.cvp")
        with open(hostile, "wb") as f:
            f.write(hostile_archive())
        assert self.open(hostile) == "done"
        self.compare_listing(hostile, "850")
        assert self.page.evaluate("document.querySelectorAll('#rows img, #rows b, #rows script')"
                                  ".length") == 0
        assert self.page.evaluate("document.body.dataset.pwned") is None
        self.select_codepage("866")
        self.compare_listing(hostile, "866")
        assert self.page.evaluate("document.body.dataset.pwned") is None

    def check_large_archive(self):
        """A 100 MB archive opens through slices: the core's memory stays small."""
        big = os.path.join(self.work, "big.cvp")
        block = bytes(range(256)) * 4096
        with open(big, "wb") as f:
            for i in range(25):
                f.write(stored_file(b"PART%02d.BIN" % i, block * 4))
        assert os.path.getsize(big) > 100_000_000
        assert self.open(big) == "done"
        memory = int(self.page.evaluate("document.body.dataset.memory"))
        assert memory <= 32 << 20, "the core took %d bytes" % memory
        assert len(self.rows()) == 25


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--site", required=True)
    ap.add_argument("--native", required=True, help="the native build folder")
    ap.add_argument("--artifacts", required=True)
    ap.add_argument("only", nargs="*", help="run only these checks")
    args = ap.parse_args()

    chromium = cdp.find_chromium()
    if chromium is None:
        print("SKIPPED: no Chromium here (Debian's chromium package; .ci/deps installs it)")
        return 77
    for program in ("cvpack", "cvunpack"):
        if not os.path.exists(os.path.join(args.native, program)):
            print("FAILED: %s is not built in %s (make build)" % (program, args.native))
            return 1
    if not os.path.exists(os.path.join(args.site, "cvworker.wasm")):
        print("FAILED: the page is not built in %s (make web)" % args.site)
        return 1

    work = tempfile.mkdtemp(prefix="cvweb-test-")
    downloads = os.path.join(work, "downloads")
    os.makedirs(downloads)
    shutil.copy(os.path.join(ROOT, "examples", "demo.cvp"), work)
    server = subprocess.Popen([sys.executable, os.path.join(ROOT, "web", "serve.py"), args.site, "0"],
                              stdout=subprocess.PIPE, text=True)
    browser = None
    passed = failed = 0
    try:
        args.url = server.stdout.readline().split()[1]
        browser = cdp.Browser(chromium, downloads)
        page = browser.new_page()
        page.call("Emulation.setDeviceMetricsOverride",
                  {"width": 1280, "height": 720, "deviceScaleFactor": 1, "mobile": False})
        checks = Checks(args, page, browser, work, downloads)
        names = [n for n in dir(Checks) if n.startswith("check_")]
        names.sort(key=lambda n: Checks.__dict__[n].__code__.co_firstlineno)
        for name in names:
            if args.only and name[6:] not in args.only:
                continue
            try:
                getattr(checks, name)()
                passed += 1
                print("PASS %s" % name[6:])
            except Exception as e:  # noqa: BLE001 - every failure is reported, then the next runs
                failed += 1
                print("FAIL %s: %s" % (name[6:], e))
                if not isinstance(e, AssertionError):
                    traceback.print_exc()
    finally:
        if browser:
            browser.close()
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
