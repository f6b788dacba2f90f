#!/usr/bin/env python3
"""Makes the page one self-contained file, which opens from disk with no
server: the worker's script (the core's WebAssembly inlined in it) goes into
the page as text, from which the page starts its worker through a Blob, and
the page's own script goes in too; the security policy then allows exactly
that script (by its hash) and workers from Blobs.

    bundle.py INDEX_HTML PAGE_JS WORKER_JS OUT_HTML"""
import base64
import hashlib
import re
import sys

SERVED_POLICY = ("script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; connect-src 'self'; "
                 "style-src 'unsafe-inline'; img-src 'self' blob:;")


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: bundle.py INDEX_HTML PAGE_JS WORKER_JS OUT_HTML")
    index, page_path, worker_path, out = sys.argv[1:]
    with open(index, encoding="utf-8") as f:
        html = f.read()
    with open(page_path, encoding="utf-8") as f:
        page = f.read()
    with open(worker_path, encoding="utf-8") as f:
        worker = f.read()
    # Inside a script element, these would end it early or change how the
    # rest is read.
    for name, text in (("page.js", page), ("the worker", worker)):
        if re.search(r"</script|<!--", text, re.IGNORECASE):
            sys.exit("%s holds '</script' or '<!--', which cannot go into the page" % name)
    digest = base64.b64encode(hashlib.sha256(page.encode("utf-8")).digest()).decode()
    if SERVED_POLICY not in html or '<script src="page.js" defer></script>\n' not in html:
        sys.exit("index.html no longer has the policy or the script line bundle.py replaces")
    html = html.replace(SERVED_POLICY, "script-src 'sha256-%s' 'wasm-unsafe-eval'; worker-src blob:; "
                        "style-src 'unsafe-inline'; img-src blob:;" % digest)
    html = html.replace('<script src="page.js" defer></script>\n', "")
    html = html.replace("</body>", '<script type="text/plain" id="cvworker-source">' + worker +
                        "</script>\n<script>" + page + "</script>\n</body>")
    with open(out, "w", encoding="utf-8") as f:
        f.write(html)


if __name__ == "__main__":
    main()
