#!/usr/bin/env python3
"""Writes the two halves of the remote module's import table.

The remote module is compiled from the library's sources but linked apart from it: every
function of the library that the module's code calls is, in the module, a stub that jumps
through a slot, and the library hands over the real addresses when it attaches the module. So
both use one runtime, one allocator and one log, and the library exports nothing but its C
interface.

--inputs names a file with the module's objects and archives (after a line "module") and the
library's (after a line "library"). The functions the module calls and does not define, and the
library defines, are the imports. Written:

--library-out: the table of their addresses (drav_remote_imports, drav_remote_import_count) and
the build (drav_remote_build), linked into the library;
--module-out: a stub for each (a jump through drav_remote_slots), the slot count
(drav_remote_slot_count) and the same build (drav_remote_module_build), linked into the module.

The build is a digest of the module's code and the import list, so a module only fits the
library made with it. The module's code may not use the library's data (tables, variables):
those cannot be forwarded, and the script stops the build naming them.
"""
import argparse
import hashlib
import os
import subprocess
import sys

TEXT = {"T", "W", "i"}
UNDEFINED = {"U", "w", "v"}


def read_inputs(path):
    groups = {"module": [], "library": []}
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line in groups:
                current = line
            elif line:
                if current is None:
                    raise SystemExit(f"{path}: an input before the first group")
                groups[current].append(line)
    return groups["module"], groups["library"]


def symbols(nm, files):
    """(defined name -> set of types, undefined names) over the files."""
    defined, undefined = {}, set()
    if not files:
        return defined, undefined
    out = subprocess.run([nm, "-P", "-A", *files], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        # "file[member]: name type [value size]"
        head, _, rest = line.rpartition(": ")
        fields = rest.split()
        if len(fields) < 2:
            continue
        name, kind = fields[0], fields[1]
        if kind in UNDEFINED:
            undefined.add(name)
        elif kind.isupper() or kind in ("i", "u"):
            defined.setdefault(name, set()).add(kind)
    return defined, undefined


def members(path):
    """The object files an input stands for: itself, or a thin archive's members."""
    with open(path, "rb") as f:
        magic = f.read(8)
    if magic not in (b"!<thin>\n", b"!<arch>\n"):
        return [path]
    if magic == b"!<arch>\n":
        return [path]
    listed = subprocess.run(["ar", "t", path], check=True, capture_output=True, text=True).stdout.split()
    base = os.path.dirname(path)
    return [m if os.path.isabs(m) else os.path.join(base, m) for m in listed]


def quoted(name):
    return '"' + name + '"'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--inputs", required=True)
    parser.add_argument("--library-out", required=True)
    parser.add_argument("--module-out", required=True)
    parser.add_argument("--nm", default="nm")
    args = parser.parse_args()

    module_files, library_files = read_inputs(args.inputs)
    module_defined, module_undefined = symbols(args.nm, module_files)
    library_defined, _ = symbols(args.nm, library_files)
    needed = sorted(name for name in module_undefined - module_defined.keys() if name in library_defined)
    data = [name for name in needed if not library_defined[name] & TEXT]
    if data:
        sys.exit("the remote module's code uses data of the library, which cannot be forwarded to it "
                 "(emit it where it is used, or reach it through a function):\n  " + "\n  ".join(data))

    digest = hashlib.sha256()
    for name in needed:
        digest.update(name.encode() + b"\n")
    for path in module_files:
        for member in members(path):
            with open(member, "rb") as f:
                digest.update(f.read())
    build = "drav-remote-build:" + digest.hexdigest()[:32]

    count = len(needed)
    library = ["# The library's half of the remote module's import table (written by gen_remote_imports.py).",
               '\t.section .data.rel.ro,"aw"', "\t.balign 8",
               "\t.globl drav_remote_imports", "\t.hidden drav_remote_imports",
               "\t.type drav_remote_imports, @object", "drav_remote_imports:"]
    library += [f"\t.quad {quoted(name)}" for name in needed]
    library += ["\t.size drav_remote_imports, . - drav_remote_imports",
                '\t.section .rodata,"a"', "\t.balign 8",
                "\t.globl drav_remote_import_count", "\t.hidden drav_remote_import_count",
                "\t.type drav_remote_import_count, @object", "drav_remote_import_count:", f"\t.quad {count}",
                "\t.size drav_remote_import_count, 8",
                "\t.globl drav_remote_build", "\t.hidden drav_remote_build",
                "\t.type drav_remote_build, @object", "drav_remote_build:", f'\t.asciz "{build}"',
                "\t.size drav_remote_build, . - drav_remote_build",
                '\t.section .note.GNU-stack,"",@progbits', ""]

    module = ["# The module's half of its import table (written by gen_remote_imports.py).", "\t.text"]
    for index, name in enumerate(needed):
        module += [f"\t.globl {quoted(name)}", f"\t.hidden {quoted(name)}", f"\t.type {quoted(name)}, @function",
                   "\t.p2align 3", f"{quoted(name)}:", f"\tjmp *drav_remote_slots+{8 * index}(%rip)",
                   f"\t.size {quoted(name)}, . - {quoted(name)}"]
    module += ["\t.data", "\t.balign 8", "\t.globl drav_remote_slots", "\t.hidden drav_remote_slots",
               "\t.type drav_remote_slots, @object", "drav_remote_slots:"]
    module += ["\t.quad drav_remote_unattached"] * count
    module += ["\t.size drav_remote_slots, . - drav_remote_slots",
               '\t.section .rodata,"a"', "\t.balign 8",
               "\t.globl drav_remote_slot_count", "\t.hidden drav_remote_slot_count",
               "\t.type drav_remote_slot_count, @object", "drav_remote_slot_count:", f"\t.quad {count}",
               "\t.size drav_remote_slot_count, 8",
               "\t.globl drav_remote_module_build", "\t.hidden drav_remote_module_build",
               "\t.type drav_remote_module_build, @object", "drav_remote_module_build:", f'\t.asciz "{build}"',
               "\t.size drav_remote_module_build, . - drav_remote_module_build",
               '\t.section .note.GNU-stack,"",@progbits', ""]

    for path, lines in ((args.library_out, library), (args.module_out, module)):
        text = "\n".join(lines)
        try:
            with open(path, encoding="utf-8") as f:
                if f.read() == text:
                    continue
        except FileNotFoundError:
            pass
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(path + ".tmp", path)
    print(f"the remote module calls {count} functions of the library")
    return 0


if __name__ == "__main__":
    sys.exit(main())
