#!/usr/bin/env python3
"""The browser page, end to end: headless Chromium loads it from a local
server (and, as one self-contained file, from disk) and is given packed files
through the file picker; what it shows and saves is compared with what the
native programs say of the same files, and with what the test built.

    browser_test.py --site DIR --native BUILD_DIR --artifacts DIR [CHECK...]

Exit status 0 when every check passes, 1 when one fails, 77 (skipped) when
no Chromium is installed.  Screenshots of the demo's listing and of a
listing with icons are kept in the artefacts folder."""
import argparse
import base64
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import zipfile
import zlib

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


def ea_typed(kind, data):
    return struct.pack("<HH", kind, len(data)) + data


def ea_mvmt(*items, codepage=0):
    """A multi-valued, multi-typed value of (type, data) items."""
    return struct.pack("<HHH", 0xFFDF, codepage, len(items)) + b"".join(
        struct.pack("<HH", t, len(d)) + d for t, d in items)


def ea_mvst(kind, *datas, codepage=0):
    return struct.pack("<HHHH", 0xFFDE, codepage, len(datas), kind) + b"".join(
        struct.pack("<H", len(d)) + d for d in datas)


EAT_NAMES = {0xFFFE: "EAT_BINARY", 0xFFFD: "EAT_ASCII", 0xFFFB: "EAT_BITMAP",
             0xFFFA: "EAT_METAFILE", 0xFFF9: "EAT_ICON", 0xFFEE: "EAT_EA",
             0xFFDF: "EAT_MVMT", 0xFFDE: "EAT_MVST", 0xFFDD: "EAT_ASN1"}


def spaced(data):
    return " ".join("%02x" % b for b in data)


def shown_value(value, codec, icon=None):
    """What the page shows of a sound EA value (type word first): its type
    name and the text of its value, read here from the format, apart from
    the core."""
    kind = struct.unpack_from("<H", value)[0]
    name = EAT_NAMES.get(kind, "0x%04X" % kind)

    def body(kind, data, at):
        """The text of one value of `kind` at `at`, and where it ends."""
        if kind in (0xFFDF, 0xFFDE):
            _, count = struct.unpack_from("<HH", data, at)
            at += 4
            single = None
            if kind == 0xFFDE:
                single = struct.unpack_from("<H", data, at)[0]
                at += 2
            texts = []
            for _ in range(count):
                t = single
                if t is None:
                    t = struct.unpack_from("<H", data, at)[0]
                    at += 2
                text, at = body(t, data, at)
                texts.append(text)
            return "".join(texts), at
        n = struct.unpack_from("<H", data, at)[0]
        payload = data[at + 2:at + 2 + n]
        at += 2 + n
        if kind in (0xFFFD, 0xFFEE):
            return payload.rstrip(b"\0").decode(codec).replace("\r\n", "\n"), at
        if kind == 0xFFF9 and icon is not None:
            return "%d × %d, %d bit%s, %d image%s" % (
                icon["width"], icon["height"], icon["bits"], "" if icon["bits"] == 1 else "s",
                icon["images"], "" if icon["images"] == 1 else "s"), at
        t = EAT_NAMES.get(kind, "0x%04X" % kind)
        more = " …" if n > 16 else ""
        rest = spaced(payload) if n <= 4096 else "(the first 16 of %d bytes are shown)" % n
        return "%s, %d bytes: %s%s%s" % (t, n, spaced(payload[:16]), more, rest), at

    if kind in EAT_NAMES and kind != 0xFFDD:
        return name, body(kind, value, 2)[0]
    data = value[2:]
    return name, "%s, %d bytes: %s%s%s" % (name, len(data), spaced(data[:16]),
                                          " …" if len(data) > 16 else "", spaced(data))


# --- OS/2 icons built here from the format, and PNG files read back -------------

def icon_bitmap(kind, width, rows, bits, palette, pixel_rows, old, bits_at):
    """One bitmap's file header, info header and table (rows bottom first
    in pixel_rows, each a bytes of its padded row)."""
    cbfix = 12 if old else 40
    head = kind + struct.pack("<IhhI", 14 + cbfix, 0, 0, bits_at)
    if old:
        info = struct.pack("<IHHHH", 12, width, rows, 1, bits)
        table = b"".join(struct.pack("<BBB", c & 255, c >> 8 & 255, c >> 16) for c in palette)
    else:
        info = struct.pack("<IIIHHIIIIII", 40, width, rows, 1, bits, 0, 0, 0, 0, len(palette), 0)
        table = b"".join(struct.pack("<BBBB", c & 255, c >> 8 & 255, c >> 16, 0) for c in palette)
    return head + info + table


def packed_row(values, bits):
    out = bytearray()
    if bits == 24:
        for v in values:
            out += bytes([v & 255, v >> 8 & 255, v >> 16])
    else:
        per = 8 // bits
        for at in range(0, len(values), per):
            b = 0
            for i, v in enumerate(values[at:at + per]):
                b |= v << (8 - bits * (i + 1))
            out.append(b)
    return bytes(out) + b"\0" * (-len(out) % 4)


class Icon:
    """A colour icon (CI) of w by h at 4 or 24 bits: a pattern with a clear
    corner and one inverted pixel; rgba() is what a viewer draws."""

    def __init__(self, w, h, bits, old, seed):
        self.w, self.h, self.bits, self.old = w, h, bits, old
        self.palette = [(i * 0x3F1D5B + seed * 0x10203) & 0xFFFFFF for i in range(16)]
        self.pixels = [[(x * 7 + y * 3 + seed) % 16 if bits == 4 else
                        ((x * 40 + seed) & 255) << 16 | (y * 30) << 8 | 99
                        for x in range(w)] for y in range(h)]
        # 0 shows the pixel, 1 is clear, 2 inverts.
        self.mask = [[1 if x + y < min(w, h) // 2 else 2 if (x, y) == (w - 1, h - 1) else 0
                      for x in range(w)] for y in range(h)]

    def rgba(self):
        out = bytearray()
        for y in range(self.h):
            for x in range(self.w):
                m = self.mask[y][x]
                if m:
                    out += bytes([0, 0, 0, 255 if m == 2 else 0])
                    continue
                v = self.pixels[y][x]
                c = self.palette[v] if self.bits == 4 else v
                out += bytes([c >> 16, c >> 8 & 255, c & 255, 255])
        return bytes(out)

    def parts(self, bits_at):
        """Headers and bits of the image, its bits placed at bits_at."""
        xor_rows = [packed_row([1 if self.mask[y][x] == 2 else 0 for x in range(self.w)], 1)
                    for y in reversed(range(self.h))]
        and_rows = [packed_row([1 if self.mask[y][x] else 0 for x in range(self.w)], 1)
                    for y in reversed(range(self.h))]
        mask_bits = b"".join(xor_rows + and_rows)
        colour_bits = b"".join(packed_row(self.pixels[y], self.bits)
                               for y in reversed(range(self.h)))
        palette = self.palette if self.bits == 4 else []
        first = icon_bitmap(b"CI", self.w, 2 * self.h, 1, [0, 0xFFFFFF], None, self.old, bits_at)
        second = icon_bitmap(b"CI", self.w, self.h, self.bits, palette, None, self.old,
                             bits_at + len(mask_bits))
        return first + second, mask_bits + colour_bits


def icon_array(icons):
    """The icons as one bitmap array: every header first, then every bit."""
    sizes = [len(i.parts(0)[0]) for i in icons]
    headers = sum(14 + n for n in sizes)
    out, bits, at = b"", b"", 0
    for k, (icon, n) in enumerate(zip(icons, sizes)):
        head, data = icon.parts(headers + len(bits))
        nxt = at + 14 + n if k + 1 < len(icons) else 0
        out += b"BA" + struct.pack("<IIHH", 40, nxt, 0, 0) + head
        bits += data
        at += 14 + n
    return out + bits


def ea_icon(file_bytes):
    return struct.pack("<HH", 0xFFF9, len(file_bytes)) + file_bytes


def png_pixels(data):
    """The RGBA pixels of an 8-bit RGBA PNG, read with zlib and struct."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, w, h = 8, b"", 0, 0
    while at < len(data):
        n, kind = struct.unpack_from(">I4s", data, at)
        body = data[at + 8:at + 8 + n]
        if kind == b"IHDR":
            w, h, depth, colour = struct.unpack_from(">IIBB", body)
            assert (depth, colour) == (8, 6), "not 8-bit RGBA"
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    raw, stride, out, prev = zlib.decompress(idat), 4 * w, bytearray(), bytearray(4 * w)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b, c = prev[i], prev[i - 4] if i >= 4 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out += line
        prev = line
    return w, h, bytes(out)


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


def ea_shown(ea, codec, icon=None):
    """An EA of cvpack list --json as the page's list line shows it."""
    value = base64.b64decode(ea["base64"]) if "base64" in ea else \
        ea_text(ea["text"].encode(codec))
    if "text" in ea:
        # The text as cvpack shows it, NULs at its end dropped.
        value = ea_text(ea["text"].rstrip("\0").encode(codec))
    kind, text = shown_value(value, codec, icon)
    line = "%s (%s, %d bytes)" % (ea["name"], kind, ea["size"])
    return line + (" [critical]" if ea["flags"] & 0x80 else "") + ": " + text


CODECS = {"850": "cp850", "866": "cp866", "437": "cp437"}

ROWS_JS = """[...document.querySelectorAll('#rows tr[data-index]')].map(tr => ({
    index: Number(tr.dataset.index),
    name: tr.querySelector('.name .stored').textContent,
    longname: (tr.querySelector('.name .long-name') || {}).textContent,
    cells: [...tr.children].map(td => td.textContent),
    eas: [...tr.querySelectorAll('.eas > li')].map(li => li.textContent),
    status: [...tr.querySelector('.status').childNodes].map(n => n.textContent)
        .filter(t => t.length > 0)}))"""

# What the page's thread does longer than 50 ms at a time, from the start of
# each document on.
LONGTASKS_JS = """window.__longtasks = [];
new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longtasks.push(e.duration);
}).observe({type: "longtask", buffered: true});"""

SETTLED = ("(['done','damaged'].includes(document.body.dataset.state) && "
           "document.body.dataset.view === 'ready' || document.body.dataset.state === 'failed') && "
           "document.body.dataset.state")


class Checks:
    def __init__(self, args, page, browser, work, downloads):
        self.args, self.page, self.browser = args, page, browser
        self.work, self.downloads = work, downloads
        self.cvpack = os.path.join(args.native, "cvpack")
        self.cvunpack = os.path.join(args.native, "cvunpack")
        self.url = args.url

    def open(self, archive, slice_size=None, codepage=None, url=None, timeout=60):
        q = "?slice=%d" % slice_size if slice_size else ""
        self.page.navigate((url or self.url + "index.html") + q)
        if codepage:
            self.select_codepage(codepage, wait=False)
        self.page.set_file("#file", archive)
        return self.settled(timeout)

    def settled(self, timeout=60):
        """Reading has ended and every row in view is drawn."""
        return self.page.wait_for(SETTLED, timeout=timeout)

    def select_codepage(self, cp, wait=True):
        self.page.evaluate("(() => { const s = document.getElementById('codepage'); "
                           "s.value = %r; s.dispatchEvent(new Event('change')); })()" % cp)
        if wait:
            self.page.wait_for("document.body.dataset.codepage === %r" % cp)
            self.settled()

    def type_filter(self, text):
        """Types into the filter box a character at a time, as a person does."""
        self.page.evaluate("(() => { const f = document.getElementById('filter'); "
                           "f.value = ''; f.dispatchEvent(new Event('input')); f.focus(); })()")
        for ch in text:
            self.page.call("Input.insertText", {"text": ch})
        self.page.wait_for("document.getElementById('filter').value === %s && "
                           "document.body.dataset.view === 'ready'" % json.dumps(text))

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
            _, size, packed, stamp, attrs, _, _, _ = row["cells"]
            name = row["name"]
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
            codec = CODECS[codepage]
            expect_eas = [ea_shown(ea, codec, e.get("icon")) for ea in e["eas"]]
            assert row["eas"] == expect_eas, "%s: EAs %r, expected %r" % (where, row["eas"],
                                                                          expect_eas)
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
        assert self.settled() == "done"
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
        holding 50 MB of zeros from 808 bytes; the zip, which cannot be cut,
        is not made, and the page says why."""
        claims = os.path.join(self.work, "claims.cvp")
        with open(claims, "wb") as f:
            f.write(header(b"ZEROS.BIN", fsize=50_000_000) +
                    b"".join(struct.pack("<ii", 1_000_000, 2) + b"\x09\x09" for _ in range(50)))
        assert self.open(claims) == "damaged"
        name, data = self.download("document.querySelector('#rows button').click()")
        assert len(data) <= (16 << 20) + 64 * os.path.getsize(claims), len(data)
        assert data == bytes(len(data))
        assert "the file saved ends at byte" in self.message(), self.message()
        self.browser.drop_events()
        self.page.evaluate("document.getElementById('zip').click()")
        self.page.wait_for("document.getElementById('message').textContent"
                           ".includes('out of proportion')")
        assert self.message().startswith("Could not finish making the zip: zip: "), self.message()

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
        assert self.page.evaluate("document.body.dataset.total") == "25"

    # --- icons, EAs, names ------------------------------------------------------

    def icons_archive(self):
        """Entries with icons: a folder's bitmap array (the page draws its
        largest image), a file's 1.x icon of 24 bits."""
        folder = [Icon(16, 16, 4, True, 1), Icon(32, 32, 4, False, 2)]
        single = Icon(20, 20, 24, True, 3)
        single_file, _ = single.parts(0)
        head, bits = single.parts(len(single_file))
        path = os.path.join(self.work, "icons.cvp")
        with open(path, "wb") as f:
            f.write(header(b"DESKTOP", directory=True, feasize=len(ea_list(
                [(0, b".ICON", ea_icon(icon_array(folder)))]))))
            f.write(ea_list([(0, b".ICON", ea_icon(icon_array(folder)))]))
            f.write(stored_file(b"DESKTOP\\CLOCK.EXE", b"MZ" + bytes(200),
                                eas=ea_list([(0, b".ICON", ea_icon(head + bits)),
                                             (0, b".LONGNAME", ea_text(b"The clock"))])))
            f.write(stored_file(b"DESKTOP\\NOTES.TXT", b"hello\r\n"))
        return path, {0: folder[1], 1: single}

    def check_icons(self):
        """Each icon is drawn beside its name with the pixels the test built,
        which are also those of the PNG cvpack icons writes."""
        path, icons = self.icons_archive()
        assert self.open(path) == "done"
        self.compare_listing(path)
        self.page.wait_for("document.querySelectorAll('canvas.icon[data-drawn]').length === 2")
        out = os.path.join(self.work, "icons-out")
        r = run([self.cvpack, "icons", "-q", "-d", out, path], self.work)
        pngs = {0: "DESKTOP.png", 1: "DESKTOP/CLOCK.EXE.png"}
        for index, icon in icons.items():
            drawn = self.page.evaluate(
                "(() => { const c = document.querySelector('#rows tr[data-index=\"%d\"] canvas.icon');"
                " return [c.width, c.height, Array.from(c.getContext('2d')"
                ".getImageData(0, 0, c.width, c.height).data)]; })()" % index)
            assert (drawn[0], drawn[1]) == (icon.w, icon.h), "row %d: %r" % (index, drawn[:2])
            assert bytes(drawn[2]) == icon.rgba(), "row %d: the canvas differs from the icon" % index
            with open(os.path.join(out, pngs[index]), "rb") as f:
                assert png_pixels(f.read()) == (icon.w, icon.h, icon.rgba()), \
                    "%s differs from the icon" % pngs[index]
        os.makedirs(self.args.artifacts, exist_ok=True)
        self.page.screenshot(os.path.join(self.args.artifacts, "icons.png"))
        assert r.returncode == 0

    def check_ea_texts(self):
        """Texts of every kind of text EA are in the rows as text, a long name
        under the stored one; binary EAs fold to their first bytes and unfold
        on a click."""
        blob = bytes(range(40))
        eas = ea_list([
            (0, b".TYPE", ea_mvmt((0xFFFD, b"Plain Text"))),
            (0, b".KEYPHRASES", ea_mvst(0xFFFD, b"os2", b"r\x82sum\x82")),
            (0, b".COMMENTS", ea_mvmt((0xFFFD, b"first line\r\nsecond"), (0xFFFE, b"\x01\x02"))),
            (0, b".SUBJECT", ea_text(b"Letters\0")),
            (0, b".LONGNAME", ea_text(b"Letters to Grandma.txt")),
            (0, b"APP.DATA", ea_typed(0xFFFE, blob)),
        ])
        path = os.path.join(self.work, "texts.cvp")
        with open(path, "wb") as f:
            f.write(stored_file(b"LETTERS.TXT", b"Dear\r\n", eas=eas))
        assert self.open(path) == "done"
        self.compare_listing(path)
        row = self.rows()[0]
        assert row["longname"] == "Letters to Grandma.txt", row
        assert row["eas"][:5] == [
            ".TYPE (EAT_MVMT, 20 bytes): Plain Text",
            ".KEYPHRASES (EAT_MVST, 21 bytes): os2résumé",
            ".COMMENTS (EAT_MVMT, 34 bytes): first line\nsecondEAT_BINARY, 2 bytes: 01 0201 02",
            ".SUBJECT (EAT_ASCII, 12 bytes): Letters",
            ".LONGNAME (EAT_ASCII, 26 bytes): Letters to Grandma.txt",
        ], row["eas"]
        items = self.page.evaluate("[...document.querySelectorAll('#rows .eas > li')][1]"
                                   ".querySelectorAll('.items > li').length")
        assert items == 2, items
        folded = "(() => { const d = [...document.querySelectorAll('#rows .eas > li')][5]" \
                 ".querySelector('details'); return [d.open, d.querySelector('summary').textContent," \
                 " d.getBoundingClientRect().height -" \
                 " d.querySelector('summary').getBoundingClientRect().height]; })()"
        is_open, summary, height = self.page.evaluate(folded)
        assert not is_open and height < 1, "the binary EA is not folded: %r" % [is_open, height]
        assert summary == "EAT_BINARY, 40 bytes: " + spaced(blob[:16]) + " …", summary
        self.page.evaluate("[...document.querySelectorAll('#rows .eas > li')][5]"
                           ".querySelector('summary').click()")
        is_open, _, height = self.page.evaluate(folded)
        assert is_open and height > 10, "a click does not unfold it: %r" % [is_open, height]

    def check_names_wrap(self):
        """A name too long for its column wraps after a `\\`, never inside a
        component."""
        name = b"\\".join([b"DOCUMENTS", b"CORRESPONDENCE", b"NINETEENNINETYFIVE", b"LETTERS",
                            b"GRANDMOTHER.TXT"])
        path = os.path.join(self.work, "long.cvp")
        with open(path, "wb") as f:
            f.write(stored_file(name, b"x"))
        assert self.open(path) == "done"
        lines = self.page.evaluate("""(() => {
            const s = document.querySelector('#rows .name .stored');
            const walk = document.createTreeWalker(s, NodeFilter.SHOW_TEXT);
            const lines = [];
            let top = null, node;
            while ((node = walk.nextNode())) for (let i = 0; i < node.length; i++) {
                const r = document.createRange();
                r.setStart(node, i);
                r.setEnd(node, i + 1);
                const y = Math.round(r.getBoundingClientRect().top);
                if (y !== top) lines.push("");
                top = y;
                lines[lines.length - 1] += node.data[i];
            }
            return lines; })()""")
        assert len(lines) > 1, "the name did not wrap: %r" % lines
        assert "".join(lines) == name.decode(), lines
        assert all(line.endswith("\\") for line in lines[:-1]), "wrapped inside a component: %r" % lines

    def check_filter_and_sort(self):
        """The filter narrows the rows as one types, by name or long name;
        each column sorts, both ways."""
        path = os.path.join(self.work, "many.cvp")
        with open(path, "wb") as f:
            for i, name in enumerate([b"ALPHA.TXT", b"BETA.TXT", b"GAMMA.DOC", b"DELTA.TXT"]):
                long_name = ea_list([(0, b".LONGNAME", ea_text(b"Greek letter %d" % i))])
                f.write(stored_file(name, b"x" * (10 - i), eas=long_name if i == 2 else b"",
                                    stamp=(40 + i, 1, 2, 3, 4, 5)))
        assert self.open(path) == "done"
        names = lambda: [r["name"] for r in self.rows()]  # noqa: E731
        self.type_filter("ta")
        assert names() == ["BETA.TXT", "DELTA.TXT"], names()
        self.type_filter("greek")
        assert names() == ["GAMMA.DOC"], names()
        self.type_filter("")
        assert len(names()) == 4
        for column, ascending in (("name", ["ALPHA.TXT", "BETA.TXT", "DELTA.TXT", "GAMMA.DOC"]),
                                  ("size", ["DELTA.TXT", "GAMMA.DOC", "BETA.TXT", "ALPHA.TXT"]),
                                  ("time", ["ALPHA.TXT", "BETA.TXT", "GAMMA.DOC", "DELTA.TXT"])):
            for order in (ascending, ascending[::-1]):
                self.page.evaluate("document.querySelector('th[data-sort=\"%s\"] button').click()"
                                   % column)
                self.page.wait_for("document.body.dataset.view === 'ready'")
                assert names() == order, "%s: %r" % (column, names())

    def check_saved_names(self):
        """A download is saved under the decoded name, with only what file
        systems refuse replaced: never the escaped form shown."""
        path = os.path.join(self.work, "names.cvp")
        cases = [(b"DIR\\ODD\x1b", "ODD_"), (b"A<B>C.TXT", "A_B_C.TXT"),
                 (b"R\x82SUM\x82 1.TXT", "RéSUMé 1.TXT")]
        with open(path, "wb") as f:
            for stored, _ in cases:
                f.write(stored_file(stored, b"data"))
        assert self.open(path) == "done"
        for index, (stored, expect) in enumerate(cases):
            name, data = self.download(
                "document.querySelector('#rows tr[data-index=\"%d\"] button').click()" % index)
            assert (name, data) == (expect, b"data"), "%r saved as %r" % (stored, name)

    def check_previews(self):
        """A text file previews decoded from the code page with CR LF as line
        ends; OS/2 bitmaps and PNG pictures preview as pictures."""
        bitmap = Icon(3, 2, 24, False, 5)
        head, bits = bitmap.parts(0)
        # A plain bitmap: the colour bitmap's headers alone, as "BM".
        colour = head[14 + 40 + 8:]
        bm = b"BM" + colour[2:10] + struct.pack("<I", len(colour)) + colour[14:] + bits[-12 * 2:]
        png = subprocess.run([self.cvpack, "icons", "-q", "-d", os.path.join(self.work, "pv"),
                              self.icons_archive()[0]], capture_output=True)
        assert png.returncode == 0, png.stderr
        with open(os.path.join(self.work, "pv", "DESKTOP.png"), "rb") as f:
            png_file = f.read()
        path = os.path.join(self.work, "previews.cvp")
        with open(path, "wb") as f:
            f.write(stored_file(b"README.TXT", b"Caf\x82 one\r\nline two\r\n"))
            f.write(stored_file(b"PIC.BMP", bm))
            f.write(stored_file(b"PIC.PNG", png_file))
            f.write(stored_file(b"DATA.BIN", bytes(range(256)) * 2))
        assert self.open(path) == "done"

        def preview(index):
            self.page.evaluate("document.querySelectorAll('#rows tr[data-index=\"%d\"] button')[1]"
                               ".click()" % index)
            self.page.wait_for("document.getElementById('preview-body').dataset.index === '%d' && "
                               "!document.getElementById('preview').hidden" % index)
            return self.page.evaluate("document.getElementById('preview-body').dataset.kind")

        assert preview(0) == "text"
        text = self.page.evaluate("document.querySelector('#preview-body pre').textContent")
        assert text == "Café one\nline two\n", repr(text)
        assert preview(1) == "picture"
        pixels = self.page.evaluate(
            "(() => { const c = document.querySelector('#preview-body canvas');"
            " return Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data); })()")
        want = bytearray()
        for y in range(2):
            for x in range(3):
                v = bitmap.pixels[y][x]
                want += bytes([v >> 16, v >> 8 & 255, v & 255, 255])
        assert bytes(pixels) == bytes(want), "the bitmap previews as other pixels"
        kind = preview(2)
        assert kind == "image", kind
        self.page.wait_for("document.querySelector('#preview-body img').naturalWidth === 32")
        assert preview(3) == "binary"

    def check_folder_zip(self):
        """A folder downloads as a zip of the folder and what is in it, named
        from the folder on, with the files cvunpack makes."""
        demo = os.path.join(self.work, "demo.cvp")
        assert self.open(demo) == "done"
        name, data = self.download(
            "document.querySelector('#rows tr[data-index=\"0\"] button').click()")
        assert name == "DOCS.zip", name
        out = os.path.join(self.work, "unpacked-folder")
        os.makedirs(out, exist_ok=True)
        run([self.cvunpack, demo], out)
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            assert z.testzip() is None
            assert z.namelist() == ["DOCS/", "DOCS/README.TXT", "DOCS/MANUAL.TXT"], z.namelist()
            for n in z.namelist()[1:]:
                with open(os.path.join(out, n), "rb") as f:
                    assert z.read(n) == f.read(), n

    # --- one file, and many entries -------------------------------------------------

    def check_single_file(self):
        """cvpack.html opened from disk lists, draws icons and saves as the
        served page does, with no server."""
        url = "file://" + os.path.join(os.path.abspath(self.args.site), "cvpack.html")
        with open(os.path.join(self.args.site, "cvpack.html"), encoding="utf-8") as f:
            page = f.read()
        assert 'src="' not in page, "cvpack.html loads another file"
        demo = os.path.join(self.work, "demo.cvp")
        assert self.open(demo, url=url) == "done"
        assert self.page.evaluate("location.protocol") == "file:"
        self.compare_listing(demo)
        name, data = self.download(
            "document.querySelector('#rows tr[data-index=\"2\"] button').click()")
        extracted = run([self.cvpack, "extract", "-p", demo, "DOCS\\MANUAL.TXT"], self.work).stdout
        assert (name, data) == ("MANUAL.TXT", extracted), name
        path, _ = self.icons_archive()
        assert self.open(path, url=url) == "done"
        self.page.wait_for("document.querySelectorAll('canvas.icon[data-drawn]').length === 2")

    def check_hundred_thousand_entries(self):
        """100,000 entries (31.7 MB) open in under 20 s, the page's thread
        never busy for 200 ms at a time, only the rows in view drawn; the
        last entry is reached by scrolling, the filter and a sort work there."""
        path = os.path.join(self.work, "many-entries.cvp")
        with open(path, "wb") as f:
            f.write(b"".join(stored_file(b"DIR%02d\\F%06d.TXT" % (i // 10000, i), b"x")
                             for i in range(100_000)))
        assert os.path.getsize(path) > 31_000_000
        self.page.navigate(self.url + "index.html")
        began = time.monotonic()
        self.page.set_file("#file", path)
        assert self.settled(timeout=60) == "done"
        took = time.monotonic() - began
        assert took < 20, "100,000 entries took %.1f s" % took
        assert self.page.evaluate("document.body.dataset.total") == "100000"
        drawn = len(self.rows())
        assert 0 < drawn < 200, "%d rows drawn" % drawn
        self.page.evaluate("(() => { const s = document.getElementById('scroller');"
                           " s.scrollTop = s.scrollHeight; })()")
        self.page.wait_for("document.querySelector('#rows tr[data-index=\"99999\"]') !== null")
        self.type_filter("F09999")
        assert [r["index"] for r in self.rows()] == list(range(99990, 100000))
        self.type_filter("")
        self.page.evaluate("document.querySelector('th[data-sort=\"name\"] button').click()")
        self.page.evaluate("document.querySelector('th[data-sort=\"name\"] button').click()")
        self.page.wait_for("document.querySelector('#rows tr[data-index]') && "
                           "document.querySelector('#rows tr[data-index]').dataset.index === '99999'")
        longest = max(self.page.evaluate("window.__longtasks") or [0])
        print("  100,000 entries: opened in %.1f s, longest task %.0f ms, %d rows drawn"
              % (took, longest, drawn))
        assert longest < 200, "a task of %.0f ms on the page's thread" % longest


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
    for built in ("cvworker.js", "cvpack.html"):
        if not os.path.exists(os.path.join(args.site, built)):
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
        page.call("Page.addScriptToEvaluateOnNewDocument", {"source": LONGTASKS_JS})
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
