#!/usr/bin/env python3
"""Fails when a library folder includes a folder above it, or when a Kavrel method is defined
outside interface/.

The layers, lowest first, are read from the top-level CMakeLists.txt (KAVREL_LAYERS), so the
order is written once. A file may include its own folder, any folder below it, the public
headers (kavrel/...) and system headers.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def layers():
    text = open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8").read()
    match = re.search(r"set\(KAVREL_LAYERS ([a-z0-9 ]+)\)", text)
    if not match:
        sys.exit("check_layers: KAVREL_LAYERS not found in CMakeLists.txt")
    return match.group(1).split()


def main():
    order = layers()
    rank = {name: i for i, name in enumerate(order)}
    include = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')
    method = re.compile(r"^[^/]*\bKavrel::[A-Za-z_~]+\s*\(")
    faults = []
    for layer in order:
        for folder, _, files in os.walk(os.path.join(ROOT, layer)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, ROOT)
                for number, line in enumerate(open(path, encoding="utf-8"), 1):
                    m = include.match(line)
                    if m and m.group(1) in rank and rank[m.group(1)] > rank[layer]:
                        faults.append(f"{relative}:{number}: {layer}/ includes {m.group(1)}/, "
                                      f"a layer above it")
                    if layer != "interface" and method.match(line):
                        faults.append(f"{relative}:{number}: a Kavrel method outside interface/")
    for fault in faults:
        print(fault)
    print(f"layers {' < '.join(order)}: {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
