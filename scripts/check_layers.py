#!/usr/bin/env python3
"""Fails when a library folder includes a layer it may not use, when a Kavrel method is
defined outside interface/, or when a part of kavrel-gateway includes a part it may not use.

The layers and what each may use are read from layers.map at the top of the tree, the file the
build reads too, so the map is written once. A file may include its own folder, the layers its
line names, the public headers (kavrel/...) and system headers. The gateway's parts
("gateway/core: common conf") are folders of gateway/, included from there ("core/Camera.h");
of the library's inside a gateway part may include platform/ only.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def layer_map():
    """(library layers, gateway parts): each a dict of name to the names it may use."""
    allowed = {}
    parts = {}
    for number, line in enumerate(open(os.path.join(ROOT, "layers.map"), encoding="utf-8"), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r"(gateway/)?([a-z0-9/]+):\s*([a-z0-9/ ]*)", line)
        if not m:
            sys.exit(f"check_layers: layers.map:{number}: not 'layer: uses...'")
        layer, uses = m.group(2), m.group(3).split()
        if m.group(1):
            unknown = [u for u in uses if u not in parts]
            if unknown:
                sys.exit(f"check_layers: layers.map:{number}: gateway/{layer} uses "
                         f"{', '.join(unknown)}, not named above it")
            parts[layer] = set(uses)
            continue
        unknown = [u for u in uses if u not in allowed]
        if unknown:
            # Lowest first: a layer may only use one named before it, so no cycle can be written.
            sys.exit(f"check_layers: layers.map:{number}: {layer} uses {', '.join(unknown)}, "
                     f"not named above it")
        allowed[layer] = set(uses)
    return allowed, parts


def part_of(include, parts):
    """The gateway part an include path names (the longest that prefixes it), or None."""
    best = None
    for part in parts:
        if include.startswith(part + "/") and (best is None or len(part) > len(best)):
            best = part
    return best


def check_gateway(allowed, parts, faults):
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    gateway = os.path.join(ROOT, "gateway")
    for folder, _, files in os.walk(gateway):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".inc")):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, gateway)
            own = part_of(relative, parts)
            if own is None:
                if os.path.dirname(relative) == "":
                    own = "app"  # main.cpp and the build's own files: the top
                else:
                    faults.append(f"gateway/{relative}: in no part of layers.map")
                    continue
            uses = parts[own]
            for number, line in enumerate(open(path, encoding="utf-8"), 1):
                m = include.match(line)
                if not m:
                    continue
                target = m.group(1)
                first = target.split("/", 1)[0]
                if "/" in target and first in allowed and first != "platform":
                    faults.append(f"gateway/{relative}:{number}: gateway/{own}/ includes the "
                                  f"library's {first}/ (only the public header and platform/)")
                    continue
                used = part_of(target, parts)
                if used is not None and used != own and used not in uses:
                    faults.append(f"gateway/{relative}:{number}: gateway/{own}/ includes "
                                  f"gateway/{used}/, which it may not use")


def main():
    allowed, parts = layer_map()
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
    check_gateway(allowed, parts, faults)
    for fault in faults:
        print(fault)
    print(f"layers {', '.join(allowed)}; gateway parts {', '.join(parts)}: {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
