#!/usr/bin/python3
"""Proves that libcvpack.so exports its public API and nothing else.

  exports.py LIBRARY INCLUDE_DIR

- The library's name for the dynamic linker is libcvpack.so.0.
- Every symbol it exports (nm -D --defined-only) is a cv:: name, or the type
  information or virtual table of a cv:: class, and every identifier in that
  name is declared in the public headers: nothing from src/ (the chunk
  decoder pkuncomp and its callbacks cgetnext and cputnext, the disk layer's
  insides, the readers' state) and none of the C++ library's templates that
  name private types.
- Every function a public header marks CV_API is exported, and every class
  and non-inline function declared in a public header is marked CV_API, so a
  header added later cannot leave its functions out of the shared library.
"""
import re
import subprocess
import sys
from pathlib import Path

PRIVATE = ["pkuncomp", "cgetnext", "cputnext", "bigbuf", "bigbuf2", "tworkbuf", "State"]


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    return re.sub(r'"(\\.|[^"\\])*"', '""', text)


def namespace_statements(code):
    """The declarations at the top level of namespace cv, one string each."""
    out, depth, current = [], 0, ""
    for ch in code:
        if depth == 1:
            current += ch
        if ch == "{":
            depth += 1
            if depth == 2:
                out.append(current.strip())
                current = ""
        elif ch == "}":
            depth -= 1
            if depth == 1:
                current = ""
        elif ch == ";" and depth == 1:
            out.append(current.strip())
            current = ""
        elif ch == "\n" and depth == 1 and current.strip().startswith("#"):
            current = ""
    return [s for s in out if s]


def main():
    library, include = Path(sys.argv[1]), Path(sys.argv[2])
    faults = []

    dynamic = subprocess.run(["readelf", "-d", library], capture_output=True, text=True,
                             check=True).stdout
    soname = re.search(r"Library soname: \[(.*)\]", dynamic)
    if not soname or soname.group(1) != "libcvpack.so.0":
        faults.append(f"soname is {soname.group(1) if soname else 'missing'}, not libcvpack.so.0")

    public_code = ""
    marked_functions = set()
    for header in sorted(include.glob("*.h")):
        code = strip_comments(header.read_text())
        public_code += code
        for stmt in namespace_statements(code):
            flat = " ".join(stmt.split())
            kind = re.match(r"(class|struct)\s+(CV_API\s+)?(\w+)\s*(final\s*)?(:|\{)", flat)
            if kind:
                if not kind.group(2):
                    faults.append(f"{header.name}: {kind.group(1)} {kind.group(3)} is not CV_API")
                continue
            if "(" not in flat or re.match(
                    r"(inline|constexpr|using|enum|template|typedef|static_assert|class|struct)\b",
                    flat):
                continue
            called = re.search(r"(operator\s*[^\s(]+|\w+)\s*\(", flat)
            name = "".join(called.group(1).split()) if called else flat
            if not flat.startswith("CV_API "):
                faults.append(f"{header.name}: {name} is not CV_API")
            else:
                marked_functions.add(name)
    declared = set(re.findall(r"[A-Za-z_]\w*", public_code))

    symbols = subprocess.run(["nm", "-D", "--defined-only", "-C", library], capture_output=True,
                             text=True, check=True).stdout.splitlines()
    names = [line.split(" ", 2)[2] for line in symbols if len(line.split(" ", 2)) == 3]
    exported_functions = set()
    for name in names:
        qualified = re.sub(r"^(typeinfo name|typeinfo|vtable) for ", "", name)
        if not qualified.startswith("cv::"):
            faults.append(f"exported, not ours: {name}")
            continue
        head = re.sub(r"\[abi:\w+\]", "", qualified.split("(")[0])
        parts = head.split("::")[1:]
        if len(parts) == 1:
            exported_functions.add(parts[0])
        for part in parts:
            ident = re.sub(r"^~|^operator.*", "", part)
            if ident in PRIVATE or (ident and ident not in declared):
                faults.append(f"exported, not public: {name}")
                break
    for name in sorted(marked_functions - exported_functions):
        faults.append(f"marked CV_API, not exported: cv::{name}")
    if not names:
        faults.append("the library exports nothing")

    for fault in faults:
        print(fault)
    print(f"{len(names)} symbols exported, {len(marked_functions)} public functions")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
