#!/usr/bin/env python3
"""Writes the call interface of libdrav from drav/calls.table.

  --header          rewrites the region of drav/include/drav.h between the call markers: the
                    argument records, their array types and the declarations of both forms
                    of every call. The header is public, so this region is kept in the tree;
                    the other modes refuse to run while it differs from the table.
  --check-header    only tells whether that region is up to date (exit 1 when not)
  --lib-out DIR     the library's part, written at build time into DIR:
                      call_records.h   how each record is copied, released and printed
                      call_defs.h      one call description per call
                      call_exports.cpp the exports and each call's local function
  --tests-out DIR   the tests' part, written at build time into DIR:
                      record_layout_test.c  C99 offset, size and alignment checks of every record
                      call_table.h          every call as a row for the call tests
  --list-exports    prints the blocking export names, one a line

Files are replaced only when their content changes, under a temporary name renamed into place.
"""
import argparse
import os
import sys
import tempfile

BEGIN_MARK = "/* ---- argument records and calls (generated from drav/calls.table) ---- */"
END_MARK = "/* ---- end of argument records and calls ---- */"

# C type, size, alignment of each plain field type.
PLAIN = {
    "string": ("DravString", 16, 8),
    "strings": ("DravStringArray", 16, 8),
    "u8": ("uint8_t", 1, 1),
    "u32": ("uint32_t", 4, 4),
    "u64": ("uint64_t", 8, 8),
    "u32s": ("DravU32Array", 16, 8),
    "formats": ("DravMetadataTypeArray", 16, 8),
    "context": ("DravContext", 16, 1),
    "partition": ("DravPartition", 16, 1),
    "address": ("DravAddress", 48, 1),
    "data": ("const uint8_t *", 8, 8),
}
OWNING = {"string", "strings", "u32s", "formats"}  # must always be described


def pascal(name):
    return "".join(part[:1].upper() + part[1:] for part in name.split("_"))


class Field:
    def __init__(self, name, type_, secret, nodump, offset):
        self.name, self.type, self.secret, self.nodump, self.expected_offset = name, type_, secret, nodump, offset
        self.doc = []


class Record:
    def __init__(self, name, size=None):
        self.name = name
        self.fields = []
        self.expected_size = size
        self.doc = []

    @property
    def empty(self):
        return not self.fields


class Call:
    def __init__(self, family, call, route, command, op):
        self.family, self.call, self.route, self.command, self.op = family, call, route, command, op
        self.record = Record(f"Drav{pascal(family)}{pascal(call)}Args")
        self.doc = []  # the call's own description, one table line each; "" between paragraphs

    @property
    def export(self):
        return f"drav_{self.family}_{self.call}"

    @property
    def type_name(self):
        return f"{pascal(self.family)}{pascal(self.call)}Call"


def parse(path):
    records, calls, current = [], [], None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].rstrip()
            if not line.strip():
                continue
            words = line.split()
            where = f"{path}:{number}"
            if not raw[0].isspace():
                if words[0] == "record" and len(words) >= 2:
                    options = words[2:]
                elif words[0] == "call" and len(words) >= 5:
                    options = words[5:]
                else:
                    sys.exit(f"{where}: cannot read this line")
                op = size = None
                for opt in options:
                    if opt.startswith("op="):
                        op = opt[3:]
                    elif opt.startswith("size="):
                        size = int(opt[5:])
                    else:
                        sys.exit(f"{where}: unknown option {opt}")
                if words[0] == "record":
                    if op is not None:
                        sys.exit(f"{where}: a record has no operation")
                    current = Record(words[1], size)
                    records.append(current)
                else:
                    if words[3] not in ("read", "write", "no_store", "none", "own", "read_or_write"):
                        sys.exit(f"{where}: unknown route {words[3]}")
                    c = Call(words[1], words[2], words[3], words[4], op)
                    c.record.expected_size = size
                    calls.append(c)
                    current = c.record
                continue
            if current is None:
                sys.exit(f"{where}: field outside a record")
            if words[0] == ":":
                # A line of the call's own description, which documents both of its forms.
                if not calls or calls[-1].record is not current:
                    sys.exit(f"{where}: a description line outside a call")
                calls[-1].doc.append(line.strip()[1:].strip())
                continue
            if words[0] == "|":
                # A line of description: of the field above it, or of the record when it has none yet.
                described = current.fields[-1] if current.fields else current
                described.doc.append(line.strip()[1:].strip())
                continue
            name, type_ = words[0], words[1]
            secret = nodump = False
            offset = None
            for opt in words[2:]:
                if opt == "secret":
                    secret = True
                elif opt == "nodump":
                    nodump = True
                elif opt.startswith("@"):
                    offset = int(opt[1:])
                else:
                    sys.exit(f"{where}: unknown option {opt}")
            if nodump and type_ in OWNING:
                sys.exit(f"{where}: a field that owns memory must be described")
            current.fields.append(Field(name, type_, secret, nodump, offset))
    return records, calls


class Layout:
    """Natural C layout of every record, computed here independently of any compiler."""

    def __init__(self, records):
        self.by_name = {r.name: r for r in records}
        self.cache = {}

    def type_info(self, type_):
        if type_ in PLAIN:
            return PLAIN[type_]
        if type_.endswith("[]"):
            item = type_[:-2]
            if item not in self.by_name:
                sys.exit(f"unknown item record {item}")
            return (f"{item}Array", 16, 8)
        if type_ in self.by_name:
            size, align, _ = self.layout(self.by_name[type_])
            return (type_, size, align)
        sys.exit(f"unknown field type {type_}")

    def layout(self, record):
        if record.name in self.cache:
            return self.cache[record.name]
        fields = record.fields or [Field("reserved", "u8", False, True, None)]
        offset, align, offsets = 0, 1, []
        for f in fields:
            _, size, a = self.type_info(f.type)
            offset = (offset + a - 1) // a * a
            if f.expected_offset is not None and f.expected_offset != offset:
                sys.exit(f"{record.name}.{f.name}: lies at {offset}, the table asks for {f.expected_offset}")
            offsets.append(offset)
            offset += size
            align = max(align, a)
        size = (offset + align - 1) // align * align
        if record.expected_size is not None and record.expected_size != size:
            sys.exit(f"{record.name}: is {size} bytes, the table asks for {record.expected_size}")
        self.cache[record.name] = (size, align, offsets)
        return self.cache[record.name]


REGION_NOTE = "/* Written by drav/tools/gen_calls.py --header from drav/calls.table; edit the table, not this. */"
HEADER = "/* Written by drav/tools/gen_calls.py from drav/calls.table; edit the table, not this. */\n"


WIDTH = 110


def c_comment(text, indent):
    """A C comment of `text` wrapped to the header's width; nothing for empty text."""
    if not text:
        return []
    one = f"{indent}/* {text} */"
    if len(one) <= WIDTH:
        return [one]
    lines, line = [f"{indent}/*"], f"{indent} *"
    for word in text.split():
        if len(line) + 1 + len(word) > WIDTH:
            lines.append(line)
            line = f"{indent} *"
        line += " " + word
    lines.append(line)
    lines.append(f"{indent} */")
    return lines


def wrap(text, first, rest):
    """`text` in lines no wider than the header's, the first opening with `first`, the others with `rest`."""
    lines, line = [], first.rstrip()
    for word in text.split():
        if line.strip(" *-") and len(line) + 1 + len(word) > WIDTH:
            lines.append(line)
            line = rest.rstrip()
        line += " " + word
    lines.append(line)
    return lines


def paragraphs(lines):
    """A description's paragraphs, each a list of items: a line that opens with "- " starts a list
    item, an empty line ends the paragraph, any other line goes on with the item before it."""
    out, items = [], []
    for line in lines:
        if not line:
            if items:
                out.append(items)
            items = []
        elif line.startswith("- ") or not items:
            items.append(line)
        else:
            items[-1] += " " + line
    if items:
        out.append(items)
    return out


def c_block(paras, indent=""):
    """A comment of several paragraphs, lists kept as lists."""
    out = [f"{indent}/*"]
    for n, items in enumerate(paras):
        if n:
            out.append(f"{indent} *")
        for item in items:
            if item.startswith("- "):
                out.extend(wrap(item[2:], f"{indent} * - ", f"{indent} *   "))
            else:
                out.extend(wrap(item, f"{indent} * ", f"{indent} * "))
    out.append(f"{indent} */")
    return out


DEFAULT_RETURN = "Returns: 0 when the call succeeded; 1 when it failed, after its error event (kind 1)."


def call_doc(c):
    """The comment of a call's blocking form: its description from the table, else the summary
    that heads its record; with the status word it returns when the description names none."""
    paras = paragraphs(c.doc)
    if not paras:
        summary = " ".join(c.record.doc)
        prefix = c.export + ": "
        summary = summary[len(prefix):] if summary.startswith(prefix) else summary
        paras = [[summary[:1].upper() + summary[1:]]] if summary else []
    if not any(items[0].startswith("Returns:") for items in paras):
        paras.append([DEFAULT_RETURN])
    return c_block(paras)


def async_doc(c):
    return c_comment(f"The asynchronous form of {c.export}: returns at once; the same events follow.", "")


def c_field(layout, f):
    ctype = layout.type_info(f.type)[0]
    sep = "" if ctype.endswith("*") else " "
    return f"  {ctype}{sep}{f.name};"


def gen_header_region(records, calls, layout):
    out = [BEGIN_MARK, REGION_NOTE, ""]
    out += [
        "/* Identifiers stored inline as plain bytes (alignment 1). */",
        "typedef struct DravContext { uint8_t bytes[16]; } DravContext;",
        "typedef struct DravPartition { uint8_t bytes[16]; } DravPartition;",
        "typedef struct DravAddress { uint8_t bytes[48]; } DravAddress; /* hash, then context */",
        "",
        "typedef struct DravU32Array { const uint32_t *ptr; uint64_t len; } DravU32Array;",
        "typedef struct DravMetadataTypeArray { const DravMetadataType *ptr; uint64_t len; } DravMetadataTypeArray;",
        "",
    ]

    def emit_record(r, comment):
        if comment:
            out.append(comment)
        out.extend(c_comment(" ".join(r.doc), ""))
        out.append(f"typedef struct {r.name} {{")
        if r.empty:
            out.append("  uint8_t reserved; /* no fields: never read, the pointer may be null */")
        for f in r.fields:
            declaration = c_field(layout, f)
            doc = " ".join(f.doc)
            if doc and len(declaration) + len(doc) + 7 <= WIDTH:
                out.append(f"{declaration} /* {doc} */")
            else:
                out.extend(c_comment(doc, "  "))
                out.append(declaration)
        out.append(f"}} {r.name};")

    for r in records:
        emit_record(r, None)
        if any(f.type == f"{r.name}[]" for c in calls for f in c.record.fields):
            out += [f"typedef struct {r.name}Array {{", f"  const {r.name} *ptr;", "  uint64_t len;",
                    f"}} {r.name}Array;"]
        out.append("")
    family = None
    for c in calls:
        if c.family != family:
            family = c.family
            out.append(f"/* -- {family} calls -- */")
            out.append("")
        emit_record(c.record, None)
        out.append("")
        for result, name, doc in (("uint32_t", c.export, call_doc(c)), ("void", c.export + "_async", async_doc(c))):
            out.extend(doc)
            out.append(f"DRAV_EXPORT {result} {name}(const drav_globals_t *globals,")
            out.append(f"    const {c.record.name} *args, uint64_t user_data, DravCallback callback);")
        out.append("")
    out.append(END_MARK)
    return "\n".join(out) + "\n"


def field_descr(rec, f):
    member = f"&{rec}::{f.name}"
    if f.secret:
        return f'secret_field("{f.name}", {member})'
    if f.type == "formats":
        return f'formatted_field("{f.name}", {member}, &drav::calls::formats_debug)'
    return f'field("{f.name}", {member})'


def gen_records_h(records, calls):
    out = ["#pragma once", "// " + HEADER[3:-4], "// How each argument record is copied, released and printed.",
           '#include "call/record_forms.h"', '#include "drav.h"', '#include "drav_revision/interface/values.h"', ""]
    for r in records + [c.record for c in calls]:
        described = [f for f in r.fields if not f.nodump]
        out.append("template <>")
        out.append(f"struct drav_revision::interface::RecordFields<{r.name}> {{")
        out.append(f'  static constexpr std::string_view name = "{r.name}";')
        if not described:
            out.append("  static constexpr auto fields = std::make_tuple();")
        else:
            out.append("  static constexpr auto fields = std::make_tuple(")
            out.append(",\n".join(f"      {field_descr(r.name, f)}" for f in described) + ");")
        out.append("};")
        out.append("")
    return "\n".join(out)


ROUTES = {"read": "read", "write": "write", "no_store": "no_store", "none": "none", "own": "own",
          "read_or_write": "read_or_write"}


def gen_defs_h(calls):
    out = ["#pragma once", "// " + HEADER[3:-4],
           "// One description per call: its record, command name, route and local function.",
           '#include "call_delegation/call.h"', '#include "drav_calls/call_records.h"',
           '#include "call/route.h"', "", "#include <cstdint>", "#include <string_view>", ""]
    for c in calls:
        if c.op:
            ns, fn = c.op.rsplit("::", 1)
            out.append(f"namespace {ns.lstrip(':')} {{")
            out.append(f"drav_base::runtime::Task<std::uint32_t> {fn}(")
            out.append(f"    drav::call_delegation::CallInput<{c.record.name}> input);")
            out.append("}")
    out += ["", "namespace drav::calls {", ""]
    for c in calls:
        logs = c.command != "-"
        command = c.command if logs else f"drav::{c.family}::{c.call}"
        out += [
            f"struct {c.type_name} {{",
            f"  using Args = {c.record.name};",
            f'  static constexpr std::string_view export_name = "{c.export}";',
            f'  static constexpr std::string_view command_name = "{command}";',
            f"  static constexpr Route route = Route::{ROUTES[c.route]};",
            f"  static constexpr bool reads_args = {'false' if c.record.empty else 'true'};",
            f"  static constexpr bool logs_command = {'true' if logs else 'false'};",
            f"  static constexpr bool available = {'true' if c.op else 'false'};",
            "  static drav_base::runtime::Task<std::uint32_t> local(drav::call_delegation::CallInput<Args> input);",
            "};",
            "",
        ]
    out.append("}  // namespace drav::calls")
    return "\n".join(out) + "\n"


def gen_exports_cpp(calls):
    out = ["// " + HEADER[3:-4], "// The exports of every call and the local function each one dispatches to.",
           '#include "call_delegation/run.h"', '#include "drav_calls/call_defs.h"',
           '#include "call/unavailable.h"', "", "#include <utility>", "", "namespace drav::calls {", ""]
    for c in calls:
        body = (f"return {c.op}(std::move(input));" if c.op
                else f"return unavailable_call<{c.type_name}>(std::move(input));")
        out.append(f"drav_base::runtime::Task<std::uint32_t> {c.type_name}::local(call_delegation::CallInput<Args> input) {{")
        out.append(f"  {body}")
        out.append("}")
    out += ["", "}  // namespace drav::calls", "", "using drav::call_delegation::run_asynchronously;",
            "using drav::call_delegation::run_synchronously;", ""]
    for c in calls:
        r = c.record.name
        out.append(f"uint32_t {c.export}(const drav_globals_t *globals, const {r} *args, uint64_t user_data,")
        out.append(f"    DravCallback callback) {{")
        out.append(f"  return run_synchronously<drav::calls::{c.type_name}>(globals, args, user_data, callback);")
        out.append("}")
        out.append(f"void {c.export}_async(const drav_globals_t *globals, const {r} *args, uint64_t user_data,")
        out.append(f"    DravCallback callback) {{")
        out.append(f"  run_asynchronously<drav::calls::{c.type_name}>(globals, args, user_data, callback);")
        out.append("}")
    return "\n".join(out) + "\n"


def gen_layout_test_c(records, calls, layout):
    out = [HEADER.rstrip(),
           "/* Every argument record has the natural C layout computed from the table: each field",
           " * at its offset, the record's size and alignment. Plain C99, only the public header. */",
           '#include "drav.h"', "", "#include <stddef.h>", "#include <stdio.h>", "",
           "static int failures = 0;", "",
           "static void expect(const char *what, size_t actual, size_t expected) {",
           "  if (actual != expected) {",
           '    fprintf(stderr, "%s: %lu, expected %lu\\n", what, (unsigned long)actual, (unsigned long)expected);',
           "    ++failures;", "  }", "}", "",
           "#define ALIGN_OF(T) offsetof(struct { char c; T t; }, t)", "",
           "int main(void) {"]
    for r in records + [c.record for c in calls]:
        size, align, offsets = layout.layout(r)
        out.append(f'  expect("sizeof {r.name}", sizeof({r.name}), {size});')
        out.append(f'  expect("alignof {r.name}", ALIGN_OF({r.name}), {align});')
        for f, off in zip(r.fields, offsets):
            out.append(f'  expect("{r.name}.{f.name}", offsetof({r.name}, {f.name}), {off});')
    for r in records:
        if any(f.type == f"{r.name}[]" for c in calls for f in c.record.fields):
            out.append(f'  expect("sizeof {r.name}Array", sizeof({r.name}Array), 16);')
    out += ['  expect("sizeof DravU32Array", sizeof(DravU32Array), 16);',
            '  expect("sizeof DravMetadataTypeArray", sizeof(DravMetadataTypeArray), 16);',
            '  expect("sizeof DravContext", sizeof(DravContext), 16);',
            '  expect("alignof DravContext", ALIGN_OF(DravContext), 1);',
            '  expect("sizeof DravAddress", sizeof(DravAddress), 48);',
            f'  if (failures == 0) printf("{sum(1 for _ in records) + len(calls)} records checked\\n");',
            "  return failures == 0 ? 0 : 1;", "}"]
    return "\n".join(out) + "\n"


ARRAY_TYPES = {"strings", "u32s", "formats"}


def gen_call_table_h(calls, layout):
    out = ["#pragma once", "// " + HEADER[3:-4], "// Every call as one row: its two exports behind one signature.",
           '#include "drav.h"', "", "#include <cstddef>", "#include <cstdint>", "",
           f"inline constexpr std::size_t call_count = {len(calls)};", "",
           "struct CallRow {",
           "  const char *name;          // the blocking export",
           "  const char *record;        // the argument record's name",
           "  const char *command;       // the command name it logs, or null",
           "  std::size_t record_size;",
           "  bool empty_record;",
           "  bool available;",
           "  uint32_t (*blocking)(const drav_globals_t *, const void *, uint64_t, DravCallback);",
           "  void (*async)(const drav_globals_t *, const void *, uint64_t, DravCallback);",
           "  // Gives every array of the record a null pointer and a nonzero count; null when the",
           "  // record holds no array.",
           "  void (*hollow_arrays)(void *record);",
           "};", "",
           "inline const CallRow call_rows[] = {"]
    for c in calls:
        r = c.record.name
        command = f'"{c.command}"' if c.command != "-" else "nullptr"
        arrays = [f.name for f in c.record.fields if f.type in ARRAY_TYPES or f.type.endswith("[]")]
        out.append(f'    {{"{c.export}", "{r}", {command}, sizeof({r}), {"true" if c.record.empty else "false"}, '
                   f'{"true" if c.op else "false"},')
        out.append(f"     [](const drav_globals_t *g, const void *a, uint64_t u, DravCallback cb) {{")
        out.append(f"       return {c.export}(g, static_cast<const {r} *>(a), u, cb);")
        out.append("     },")
        out.append(f"     [](const drav_globals_t *g, const void *a, uint64_t u, DravCallback cb) {{")
        out.append(f"       {c.export}_async(g, static_cast<const {r} *>(a), u, cb);")
        out.append("     },")
        if arrays:
            out.append("     [](void *record) {")
            out.append(f"       auto *args = static_cast<{r} *>(record);")
            for name in arrays:
                out.append(f"       args->{name}.ptr = nullptr;")
                out.append(f"       args->{name}.len = 3;")
            out.append("     }},")
        else:
            out.append("     nullptr},")
    out.append("};")
    return "\n".join(out) + "\n"


def splice_header(text, region):
    if BEGIN_MARK in text:
        start = text.index(BEGIN_MARK)
        end = text.index(END_MARK) + len(END_MARK) + 1
        return text[:start] + region + text[end:]
    closing = "#ifdef __cplusplus\n}\n#endif"
    at = text.rindex(closing)
    return text[:at] + region + "\n" + text[at:]


def write_atomic(path, content):
    directory = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".gen_calls.")
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(content)
    os.chmod(tmp, 0o644)
    os.replace(tmp, path)


def write_if_changed(path, content):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == content:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    write_atomic(path, content)


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description="Writes the call interface of libdrav from calls.table.")
    parser.add_argument("--root", default=here, help="the drav/ folder")
    parser.add_argument("--header", action="store_true", help="rewrite the generated region of drav.h")
    parser.add_argument("--check-header", action="store_true", help="exit 1 when drav.h's region is out of date")
    parser.add_argument("--lib-out", metavar="DIR", help="write the library's generated sources into DIR")
    parser.add_argument("--tests-out", metavar="DIR", help="write the tests' generated sources into DIR")
    parser.add_argument("--list-exports", action="store_true", help="print the blocking export names")
    args = parser.parse_args()
    if not (args.header or args.check_header or args.lib_out or args.tests_out or args.list_exports):
        parser.error("nothing to do")

    records, calls = parse(os.path.join(args.root, "calls.table"))
    names = [c.export for c in calls]
    if len(set(names)) != len(names):
        sys.exit("a call is listed twice")
    if args.list_exports:
        print("\n".join(names))
        return 0
    layout = Layout(records)
    for r in records + [c.record for c in calls]:
        layout.layout(r)

    header_path = os.path.join(args.root, "include", "drav.h")
    with open(header_path, encoding="utf-8") as f:
        header_text = f.read()
    wanted_header = splice_header(header_text, gen_header_region(records, calls, layout))
    if args.header:
        if wanted_header != header_text:
            write_atomic(header_path, wanted_header)
            print("wrote include/drav.h")
        return 0
    if wanted_header != header_text:
        print(f"{header_path}: the call region is out of date; run {os.path.abspath(__file__)} --header",
              file=sys.stderr)
        return 1
    if args.lib_out:
        write_if_changed(os.path.join(args.lib_out, "call_records.h"), gen_records_h(records, calls))
        write_if_changed(os.path.join(args.lib_out, "call_defs.h"), gen_defs_h(calls))
        write_if_changed(os.path.join(args.lib_out, "call_exports.cpp"), gen_exports_cpp(calls))
    if args.tests_out:
        write_if_changed(os.path.join(args.tests_out, "record_layout_test.c"),
                         gen_layout_test_c(records, calls, layout))
        write_if_changed(os.path.join(args.tests_out, "call_table.h"), gen_call_table_h(calls, layout))
    return 0


if __name__ == "__main__":
    sys.exit(main())
