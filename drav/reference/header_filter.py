#!/usr/bin/env python3
"""Reads drav.h and writes it to standard output with its comments in the form Doxygen reads.

The header keeps plain C comments, which read well in the header itself; Doxygen documents
only comments that open with an extra mark. This filter adds the mark and nothing else, so the
reference quotes the header's text exactly:

- the header's first comment becomes the reference's main page;
- a comment on lines of its own documents the declaration right after it, and one followed by
  an empty line documents the header as a whole (the conventions every call follows);
- a comment after code on the same line documents that code (a field, a value);
- the banners between the header's sections (a comment framed by lines of dashes) and the
  note at the start of the generated region stay plain comments.
"""
import re
import sys

TRAILING = re.compile(r"^(\s*\S.*?;|\s*#define\s+\S+.*?|\s*\S.*?,)(\s*)/\*(?!\*)(.*)$")
LEADING = re.compile(r"^(\s*)/\*(?!\*)(.*)$")
BANNER = re.compile(r"^\s*/\* -{8,}")


def filter_header(lines, title):
    out = []
    first = True
    i = 0
    previous_banner = False
    while i < len(lines):
        line = lines[i]
        banner = bool(BANNER.match(line))
        leading = LEADING.match(line)
        trailing = TRAILING.match(line)
        if banner or line.lstrip().startswith("/* ---- ") or "edit the table, not this" in line or (
                previous_banner and leading and line.rstrip().endswith("*/")):
            previous_banner = banner
            out.append(line)
            i += 1
            continue
        previous_banner = False
        if trailing and "/*" not in trailing.group(1):
            out.append(f"{trailing.group(1)}{trailing.group(2)}/**<{trailing.group(3)}\n")
            i = skip_comment(lines, i, out, trailing.group(3))
            continue
        if leading:
            end = comment_end(lines, i)
            follows = lines[end + 1] if end + 1 < len(lines) else "\n"
            indent, rest = leading.group(1), leading.group(2)
            if first:
                mark = f"/** @mainpage {title}\n{indent} *"
                first = False
            elif not follows.strip():
                # A comment that stands alone documents the header as a whole.
                mark = "/** @file\n" + indent + " *"
            else:
                mark = "/**"
            out.append(f"{indent}{mark}{rest}\n")
            out.extend(lines[i + 1:end + 1])
            i = end + 1
            continue
        out.append(line)
        i += 1
    return out


def comment_end(lines, i):
    """The index of the line that closes the comment opened on line i."""
    text = lines[i].split("/*", 1)[1]
    while "*/" not in text:
        i += 1
        text = lines[i]
    return i


def skip_comment(lines, i, out, rest):
    """Copies the lines of a trailing comment that goes on past its first line."""
    if "*/" in rest:
        return i + 1
    i += 1
    while "*/" not in lines[i]:
        out.append(lines[i])
        i += 1
    out.append(lines[i])
    return i + 1


def main():
    path = sys.argv[1]
    title = sys.argv[2] if len(sys.argv) > 2 else "Reference"
    with open(path, encoding="utf-8") as f:
        lines = f.readlines()
    sys.stdout.writelines(filter_header(lines, title))
    return 0


if __name__ == "__main__":
    sys.exit(main())
