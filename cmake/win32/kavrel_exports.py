#!/usr/bin/env python3
"""Names class Kavrel's exports as mingw and as Microsoft's compiler spell them, from Kavrel.h.

    kavrel_exports.py --clang CLANG --arch x86|x64 --include DIR [--def FILE] [--names FILE]

clang reads include/kavrel/Kavrel.h twice, once for the mingw target and once for the MSVC one,
and dumps its declarations (-ast-dump=json), each with its mangled name; the members are paired
by their place in the header. The destructor's Microsoft name is the one clang's MSVC mode calls
for a destructor (its declaration's mangled name is another function's).

--def writes the .def file GNU ld links kavrel.dll with: every Microsoft name an alias of the
mingw symbol, except the constructors and the vftable, which are interface/msvc/MsvcObjects.cpp's.
--names writes every name the class exports, mingw's and Microsoft's, one a line (the DLL's export
check compares the export table with it and the C functions of kavrel_c.h).
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CLASS = "Kavrel"
MEMBER_KINDS = ("CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl")
# interface/msvc/MsvcObjects.cpp's C names for what cannot be an alias.
CONSTRUCT = "kavrel_msvc_construct"
COPY_CONSTRUCT = "kavrel_msvc_copy_construct"
VFTABLE = "kavrel_msvc_vftable"

TARGETS = {
    "x86": ("i686-w64-mingw32", "i686-pc-windows-msvc"),
    "x64": ("x86_64-w64-mingw32", "x86_64-pc-windows-msvc"),
}


def clang_command(args, target, *extra):
    # -nostdinc++ and the freestanding folder: the same <cstdint> and <cstddef> for both targets,
    # and no C++ library headers, which Kavrel.h does not need.
    return [args.clang, "--target=" + target, "-std=c++20", "-ffreestanding", "-nostdinc++",
            "-isystem", os.path.join(HERE, "freestanding"), "-I", args.include, *extra]


def members(args, target, source):
    dump = subprocess.run(
        clang_command(args, target, "-fsyntax-only", "-Xclang", "-ast-dump=json", source),
        check=True, capture_output=True, text=True).stdout
    for decl in json.loads(dump)["inner"]:
        if decl.get("kind") == "CXXRecordDecl" and decl.get("name") == CLASS \
                and decl.get("completeDefinition"):
            return [m for m in decl["inner"]
                    if m["kind"] in MEMBER_KINDS and not m.get("isImplicit")]
    sys.exit(f"kavrel_exports: no definition of class {CLASS} for {target}")


def msvc_destructor(args, target, source):
    probe = source + ".destructor.cpp"
    with open(probe, "w") as out:
        out.write('#include "kavrel/Kavrel.h"\n'
                  f"void DestroyInPlace({CLASS}* object) {{ object->{CLASS}::~{CLASS}(); }}\n")
    ir = subprocess.run(clang_command(args, target, "-S", "-emit-llvm", "-o", "-", probe),
                        check=True, capture_output=True, text=True).stdout
    names = sorted(set(re.findall(r'@"(\?\?1' + CLASS + r'@@[^"]+)"', ir)))
    if len(names) != 1:
        sys.exit(f"kavrel_exports: the destructor's MSVC name not found for {target}: {names}")
    return names[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clang", required=True)
    parser.add_argument("--arch", choices=sorted(TARGETS), required=True)
    parser.add_argument("--include", required=True)
    parser.add_argument("--def", dest="def_file")
    parser.add_argument("--names")
    args = parser.parse_args()
    gnu_target, msvc_target = TARGETS[args.arch]

    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "kavrel_header.cpp")
        with open(source, "w") as out:
            out.write('#include "kavrel/Kavrel.h"\n')
        gnu = members(args, gnu_target, source)
        msvc = members(args, msvc_target, source)
        destructor = msvc_destructor(args, msvc_target, source)

    def place(m):
        return (m["loc"].get("offset"), m["name"])

    if [place(m) for m in gnu] != [place(m) for m in msvc]:
        sys.exit("kavrel_exports: the two targets see different members")

    gnu_names = []
    aliases = []  # (Microsoft name, mingw symbol or stub, is data)
    for g, m in zip(gnu, msvc):
        name = g["mangledName"]
        if args.arch == "x86":
            name = name[1:]  # clang names the symbol, with 32-bit Windows' leading underscore
        kind = g["kind"]
        if kind == "CXXConstructorDecl":
            # Complete and base object constructors; the Microsoft one is a stub.
            gnu_names += [name.replace("C1E", "C2E"), name.replace("C2E", "C1E")]
            copy = "const " + CLASS + " &" in g["type"]["qualType"]
            aliases.append((m["mangledName"], COPY_CONSTRUCT if copy else CONSTRUCT, False))
        elif kind == "CXXDestructorDecl":
            base = re.sub(r"D[012]Ev$", "", name)
            variants = ["D1Ev", "D2Ev"] + (["D0Ev"] if g.get("virtual") else [])
            gnu_names += [base + v for v in variants]
            aliases.append((destructor, base + "D1Ev", False))
        else:
            gnu_names.append(name)
            aliases.append((m["mangledName"], name, False))
    # The virtual table and type information mingw exports for a class with a virtual member.
    length = f"{len(CLASS)}{CLASS}"
    gnu_names += [f"_ZTV{length}", f"_ZTI{length}"]
    aliases.append((f"??_7{CLASS}@@6B@", VFTABLE, True))

    if args.def_file:
        with open(args.def_file, "w") as out:
            out.write("; Written by cmake/win32/kavrel_exports.py from Kavrel.h: class Kavrel\n"
                      "; under Microsoft's names (the mingw ones are exported as declared).\n"
                      "EXPORTS\n")
            for msvc_name, symbol, data in aliases:
                out.write(f'  "{msvc_name}" = {symbol}{" DATA" if data else ""}\n')
    if args.names:
        with open(args.names, "w") as out:
            for name in sorted(set(gnu_names) | {a[0] for a in aliases}):
                out.write(name + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
