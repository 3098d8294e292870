#!/usr/bin/env python3
"""Holds the C interface to the layout its MAJOR version promised.

The records carry no size or version field, so within one MAJOR a record's layout may not
change (drav.h, Compatibility). records-MAJOR.txt beside this script keeps, for the current
MAJOR, every layout fact the interface's layout tests pin: record sizes and alignments, field
offsets and sizes, event data offsets and the values of the named constants. The layout tests
hold the compiler to those facts (drav/tests/c_layout_test.c by hand, and the test that
drav/tools/gen_calls.py writes from calls.table); this check holds the facts to the file:

- every line of the file must still be pinned, unchanged;
- a record the file knows may not gain a field;
- new records and new constants are free to come.

The union of the event data, which the library hands out by pointer, may grow: its size is
not held.

  check_records.py --generated record_layout_test.c --hand c_layout_test.c --header drav.h
  ... --write      writes records-MAJOR.txt afresh (for a new MAJOR only)
"""
import argparse
import os
import re
import sys

GROWING = {"size DravEvent"}

GENERATED = re.compile(r'expect\("(sizeof|alignof) (\w+)", [^;]*, (\d+)\);|expect\("(\w+)\.([\w.]+)", offsetof[^;]*, (\d+)\);')
HAND_SIZE = re.compile(r"CHECK_EQ\(sizeof\((\w+)\), (\d+)\);")
HAND_FIELD = re.compile(r"CHECK_FIELD\((\w+), ([\w.]+), (\d+), (\d+)\);")
HAND_OFFSET = re.compile(r"CHECK_EQ\(offsetof\(((?:Drav|drav_)\w+), ([\w.\[\]]+)\), (\d+)\);")
HAND_ALIGN = re.compile(r"CHECK_EQ\(offsetof\(struct (align_of_\w+), v\), (\d+)\);")
HAND_VALUE = re.compile(r"CHECK_EQ\((DRAV_\w+), (-?\d+)\);")


def facts(generated, hand):
    out = set()
    with open(generated, encoding="utf-8") as f:
        for m in GENERATED.finditer(f.read()):
            if m.group(1):
                out.add(f"{'size' if m.group(1) == 'sizeof' else 'align'} {m.group(2)} {m.group(3)}")
            else:
                out.add(f"offset {m.group(4)}.{m.group(5)} {m.group(6)}")
    with open(hand, encoding="utf-8") as f:
        text = f.read()
    out.update(f"size {m.group(1)} {m.group(2)}" for m in HAND_SIZE.finditer(text))
    for m in HAND_FIELD.finditer(text):
        out.add(f"offset {m.group(1)}.{m.group(2)} {m.group(3)}")
        out.add(f"fieldsize {m.group(1)}.{m.group(2)} {m.group(4)}")
    out.update(f"offset {m.group(1)}.{m.group(2)} {m.group(3)}" for m in HAND_OFFSET.finditer(text))
    out.update(f"align {m.group(1)} {m.group(2)}" for m in HAND_ALIGN.finditer(text))
    out.update(f"value {m.group(1)} {m.group(2)}" for m in HAND_VALUE.finditer(text))
    return out


def major(header):
    with open(header, encoding="utf-8") as f:
        m = re.search(r"#define DRAV_VERSION_MAJOR (\d+)", f.read())
    if not m:
        raise SystemExit(f"{header} defines no DRAV_VERSION_MAJOR")
    return m.group(1)


def record_of(fact):
    kind, name = fact.split(" ")[:2]
    return name.split(".")[0] if kind in ("offset", "fieldsize") else None


def compare(kept, current):
    problems = []
    for fact in sorted(kept - current):
        key = " ".join(fact.split(" ")[:2])
        if key in GROWING:
            continue
        now = [c for c in current if c.startswith(key + " ")]
        problems.append(f"changed: {fact}" + (f" is now {now[0].split(' ')[-1]}" if now else " is no longer pinned"))
    kept_records = {f.split(" ")[1] for f in kept if f.startswith("size ")}
    kept_fields = {" ".join(f.split(" ")[:2]) for f in kept}
    for fact in sorted(current - kept):
        record = record_of(fact)
        if record in kept_records and " ".join(fact.split(" ")[:2]) not in kept_fields:
            problems.append(f"a record of this MAJOR gained a field: {fact}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--generated", required=True)
    parser.add_argument("--hand", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--write", action="store_true")
    args = parser.parse_args()
    current = facts(args.generated, args.hand)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), f"records-{major(args.header)}.txt")
    if args.write:
        with open(path, "w", encoding="utf-8") as f:
            f.write("# The layout of libdrav's records for this MAJOR; written by check_records.py --write.\n")
            f.write("".join(line + "\n" for line in sorted(current)))
        print(f"wrote {path}: {len(current)} facts")
        return 0
    if not os.path.exists(path):
        print(f"{path} is missing: a new MAJOR needs its layout written with --write")
        return 1
    with open(path, encoding="utf-8") as f:
        kept = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    problems = compare(kept, current)
    if problems:
        print("The records departed from the layout this MAJOR promised (drav.h, Compatibility):")
        print("\n".join(problems))
        return 1
    print(f"ok: {len(kept)} layout facts of MAJOR {major(args.header)} kept, {len(current - kept)} new")
    return 0


if __name__ == "__main__":
    sys.exit(main())
