#!/usr/bin/env python3
"""Fails when a library folder includes a layer it may not use, or when a Kavrel method is
defined outside interface/.

The layers and what each may use are read from layers.map at the top of the tree, the file the
build reads too, so the map is written once. A file may include its own folder, the layers its
line names, the public headers (kavrel/...) and system headers.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def layer_map():
    allowed = {}
    for number, line in enumerate(open(os.path.join(ROOT, "layers.map"), encoding="utf-8"), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r"([a-z0-9]+):\s*([a-z0-9 ]*)", line)
        if not m:
            sys.exit(f"check_layers: layers.map:{number}: not 'layer: uses...'")
        layer, uses = m.group(1), m.group(2).split()
        unknown = [u for u in uses if u not in allowed]
        if unknown:
            # Lowest first: a layer may only use one named before it, so no cycle can be written.
            sys.exit(f"check_layers: layers.map:{number}: {layer} uses {', '.join(unknown)}, "
                     f"not named above it")
        allowed[layer] = set(uses)
    return allowed


def main():
    allowed = layer_map()
    include = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')
    method = re.compile(r"^[^/]*\bKavrel::[A-Za-z_~]+\s*\(")
    faults = []
    for layer, uses in allowed.items():
        for folder, _, files in os.walk(os.path.join(ROOT, layer)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, ROOT)
                for number, line in enumerate(open(path, encoding="utf-8"), 1):
                    m = include.match(line)
                    if m and m.group(1) in allowed and m.group(1) != layer \
                            and m.group(1) not in uses:
                        faults.append(f"{relative}:{number}: {layer}/ includes {m.group(1)}/, "
                                      f"which it may not use")
                    if layer != "interface" and method.match(line):
                        faults.append(f"{relative}:{number}: a Kavrel method outside interface/")
    for fault in faults:
        print(fault)
    print(f"layers {', '.join(allowed)}: {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
