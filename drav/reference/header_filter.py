#!/usr/bin/env python3
"""Reads drav.h and writes it to standard output in the form Doxygen reads.

The header keeps plain C comments, which read well in the header itself; Doxygen documents
only comments that open with an extra mark and knows a page's sections only from its commands.
This filter adds those and never changes the header's words:

- the comments that stand alone (followed by an empty line), the header's first comment among
  them, make the main page: a paragraph of one short sentence is a section title, a paragraph
  that opens with a short title sentence ("Paths. A path in ...") a subsection, and a contents
  list of the sections and of the groups below comes after the first paragraphs;
- a comment on lines of its own documents the declaration right after it, and a comment after
  code on the same line documents that code (a field, a value);
- the banners between the header's sections, and the family lines of the generated region,
  open a group each (a page of the reference's Topics);
- in a call's comment a paragraph that opens with "Events:", "Errors:" or "Returns:" becomes a
  titled section, and the call's four parameters, the same for every call, are described;
- terms defined on the main page (branch specifier, user path, anchor, ...) and event kinds
  ("kind 29") link to where they are defined.

Every output line stands for the input line of the same number (what the main page takes is
replaced by empty lines and written after the header's last line), so the reference's "defined
at line" links point into the header as it is.
"""
import re
import sys

BANNER = re.compile(r"^/\* -{8,} \*/$")
BANNER_TITLE = re.compile(r"^/\* (\S.*?)\s*\*/$")
FAMILY = re.compile(r"^/\* -- (\w+) calls -- \*/$")
REGION = "/* ---- argument records and calls"
REGION_END = "/* ---- end of argument records and calls ---- */"
TRAILING = re.compile(r"^(\s*\S.*?;|\s*#define\s+\S+.*?|\s*\S.*?,)(\s*)/\*(?!\*)(.*)$")
LEADING = re.compile(r"^(\s*)/\*(?!\*)(.*)$")
CALL = re.compile(r"^DRAV_EXPORT \w+ (drav_\w+)\(const drav_globals_t \*globals,")
STRUCT = re.compile(r"^typedef struct (\w+) \{")
# "kind 29", "kinds 33, 35 and 40", "kinds 178 (progress) and 177", "kinds 156 to 159".
KINDS = re.compile(r"\b[Kk]inds? (\d+)((?: \([^()]*\))?(?:(?:,| and| or| to) \d+(?: \([^()]*\))?)*)")

# Where the main page defines a term, by the words that name it elsewhere.
TERMS = [
    (r"branch specifiers?", "branch_specifiers"),
    (r"revision specifiers?", "revision_specifiers"),
    (r"user paths?", "paths"),
    (r"skip-and-report", "paths"),
    (r"all-or-nothing", "paths"),
    (r"write token", "threads_and_processes"),
    (r"anchored states?", "anchors"),
    (r"anchors?", "anchors"),
    (r"error details?", "error_details"),
    (r"Error details", "error_details"),
    (r"Error codes", "error_codes"),
    (r"Repository URLs", "repository_urls"),
    (r"Revision metadata", "revision_metadata"),
    (r"Compatibility", "compatibility"),
    (r"Merge conflicts", "merge_conflicts"),
    (r"first parents", "history"),
]

CALL_PARAMETERS = (
    " @param globals the globals record, drav_globals_t; copied before the call returns"
    " @param args the call's argument record, {record}; copied before the call returns"
    " @param user_data handed back unchanged with every event"
    " @param callback the DravCallback that receives the call's events; null: the call delivers none"
)
# The titled sections of a call's comment; the first two are aliases of the Doxyfile, whose
# titles end their line as Doxygen's paragraph titles must.
SECTION_LEADS = {"Events:": "@events_section", "Errors:": "@errors_section", "Returns:": "@return"}


def anchor_of(title):
    return re.sub(r"[^a-z0-9]+", "_", title.lower()).strip("_")


def comment_end(lines, i):
    """The index of the line that closes the comment opened on line i."""
    text = lines[i].split("/*", 1)[1]
    while "*/" not in text:
        i += 1
        text = lines[i]
    return i


def comment_text(lines):
    """The words of a comment's lines, without the comment's marks, one string per line."""
    out = []
    for n, line in enumerate(lines):
        text = line.rstrip("\n")
        if n == 0:
            text = text.split("/*", 1)[1]
        if text.rstrip().endswith("*/"):
            text = text.rstrip()[:-2]
        text = re.sub(r"^\s*\*( |$)", "", text) if n else text.lstrip()
        out.append(text.rstrip())
    return out


def paragraphs(text_lines):
    out, current = [], []
    for line in text_lines:
        if line.strip():
            current.append(line)
        elif current:
            out.append(current)
            current = []
    if current:
        out.append(current)
    return out


def title_of(paragraph):
    """A section title when the paragraph is one short sentence; a subsection's title and the
    rest when it opens with one; else None."""
    first = paragraph[0]
    m = re.match(r"^([A-Z][A-Za-z'-]*(?: [A-Za-z'-]+){0,5})\.(?: (.*))?$", first)
    if not m or "`" in m.group(1):
        return None
    if m.group(2) is None and len(paragraph) == 1:
        return ("section", m.group(1), [])
    rest = ([m.group(2)] if m.group(2) else []) + paragraph[1:]
    return ("subsection", m.group(1), rest)


class Header:
    """What the filter learns of the header before it writes anything."""

    def __init__(self, lines):
        self.lines = lines
        self.kind_targets = {}
        self.records = {}
        # The names Doxygen documents, which link from the text once out of their code spans.
        text = "".join(lines)
        self.functions = set(re.findall(r"^DRAV_EXPORT [^(]*?\b(drav_\w+)\(", text, re.M))
        self.symbols = set(self.functions)
        self.symbols |= set(re.findall(r"^typedef [^;\n]*?\b(\w+);", text, re.M))
        self.symbols |= set(re.findall(r"^} (\w+);", text, re.M))
        self.symbols |= set(re.findall(r"^#define (DRAV_\w+)", text, re.M))
        previous_comment = None
        i = 0
        while i < len(lines):
            line = lines[i]
            if LEADING.match(line) and not TRAILING.match(line):
                end = comment_end(lines, i)
                previous_comment = " ".join(comment_text(lines[i:end + 1]))
                i = end + 1
                continue
            m = STRUCT.match(line)
            if m and previous_comment:
                head = previous_comment.split(":", 1)[0]
                for k in KINDS.finditer(head):
                    for number in kind_numbers(k.group(0)):
                        self.kind_targets.setdefault(number, m.group(1))
            call = CALL.match(line)
            if call:
                record = re.search(r"const (\w+) \*args", line + (lines[i + 1] if i + 1 < len(lines) else ""))
                if record:
                    self.records[call.group(1)] = record.group(1)
            if line.strip():
                previous_comment = None
            i += 1


PROTECTED = re.compile(r"(`[^`]*`|\"[^\"\n]*\"|@ref \S+ \"[^\"]*\")")


def outside_protected(text, change):
    """`change` applied to the parts of `text` outside code spans, quoted texts and links."""
    pieces = PROTECTED.split(text)
    return "".join(piece if n % 2 else change(piece) for n, piece in enumerate(pieces))


def link_terms(text, header, skip_anchor=None):
    """The comment text with its defined terms and event kinds turned into links; code spans,
    quoted texts and links already made are left alone. Line breaks stay where they were."""
    for pattern, anchor in TERMS:
        if anchor == skip_anchor:
            continue
        words = pattern.split(" ")
        spaced = re.compile(r"(?<![\w@\"-])(" + r")(\s*\n\s*\*\s*|\s+)(".join(words) + r")(?![\w-])")

        def to_link(m, anchor=anchor, count=len(words)):
            # A term broken over two lines is linked on the second, so the lines stay.
            label = " ".join(m.group(2 * k + 1) for k in range(count))
            breaks = "".join(m.group(2 * k + 2) for k in range(count - 1) if "\n" in m.group(2 * k + 2))
            return breaks + f'@ref {anchor} "{label}"'

        text = outside_protected(text, lambda piece, spaced=spaced, to_link=to_link: spaced.sub(to_link, piece))
    text = outside_protected(text, lambda piece: KINDS.sub(lambda m: link_kinds(m, header), piece))
    # A name the reference documents links from its code span, in the text's own font; a
    # function's name links only through a reference of its own.
    def unwrap(m):
        name = m.group(1)
        if name in header.functions:
            return f'@ref {name} "{name}"'
        return name if name in header.symbols else m.group(0)
    text = re.sub(r"`(\w+)`", unwrap, text)
    return outside_protected(text, lambda piece: re.sub(
        r"(?<![\w@\"])(drav_\w+)(?![\w(])", lambda m: f'@ref {m.group(1)} "{m.group(1)}"'
        if m.group(1) in header.functions else m.group(1), piece))


def kind_numbers(text):
    """The event kinds a KINDS match names, leaving out the numbers of its parentheses."""
    return re.findall(r"\d+", re.sub(r"\([^()]*\)", "", text))


def link_kinds(m, header):
    text = m.group(0)
    numbers = kind_numbers(text)
    if len(numbers) == 1 and "(" not in text and numbers[0] in header.kind_targets:
        return f'@ref {header.kind_targets[numbers[0]]} "{text}"'

    def one(number):
        target = header.kind_targets.get(number.group(0))
        return f'@ref {target} "{number.group(0)}"' if target else number.group(0)
    # Only the numbers outside the parentheses are kinds.
    pieces = re.split(r"(\([^()]*\))", text)
    return "".join(piece if n % 2 else re.sub(r"\d+", one, piece) for n, piece in enumerate(pieces))


def mark_sections(text):
    """Paragraphs of a call's comment that open with "Events:", "Errors:" or "Returns:" get
    their titles; the line count stays."""
    for lead, command in SECTION_LEADS.items():
        text = re.sub(r"(^|\n)(\s*\*?\s*)" + re.escape(lead), lambda m: m.group(1) + m.group(2) + command, text)
    return text


def main_page(header, comments, title):
    """The main page: the first paragraphs, the contents, the sections, the groups."""
    intro, sections = [], []
    for text_lines in comments:
        for paragraph in paragraphs(text_lines):
            found = title_of(paragraph)
            if found and found[0] == "section":
                sections.append([found[1], []])
            elif found and sections:
                sections[-1][1].append((found[1], found[2]))
            elif sections and sections[-1][1]:
                sections[-1][1][-1][1].append("")
                sections[-1][1][-1][1].extend(paragraph)
            elif sections:
                sections[-1][1].append((None, paragraph))
            else:
                intro.append(paragraph)
    out = [f"/** @mainpage {title}"]
    for paragraph in intro:
        out.extend(paragraph)
        out.append("")
    out.append("@section contents Contents")
    out.append("")
    for name, subsections in sections:
        out.append(f"- @ref {anchor_of(name)} \"{name}\"")
        for sub, _ in subsections:
            if sub:
                out.append(f"  - @ref {anchor_of(sub)} \"{sub}\"")
    out.append("- The reference, family by family: the calls with their records, and the events")
    for group, group_title in header_groups(header):
        out.append(f"  - @ref {group} \"{group_title}\"")
    out.append("")
    for name, subsections in sections:
        out.append(f"@section {anchor_of(name)} {name}")
        out.append("")
        for sub, body in subsections:
            if sub:
                out.append(f"@subsection {anchor_of(sub)} {sub}")
                out.append("")
            out.append(link_terms("\n".join(body), header, anchor_of(sub) if sub else None).replace("\n *", "\n"))
            out.append("")
    out.append("*/")
    return out


def header_groups(header):
    groups = []
    for line in header.lines:
        family = FAMILY.match(line.strip())
        if family:
            groups.append((f"family_{family.group(1)}", group_title_of_family(family.group(1))))
    return [(g, t) for g, t in banner_groups(header)] + groups


def group_title_of_family(family):
    return "The " + family.replace("_", " ") + " calls"


def banner_groups(header):
    out = []
    lines = header.lines
    for i in range(1, len(lines) - 1):
        if BANNER.match(lines[i - 1].strip()) and BANNER.match(lines[i + 1].strip()):
            m = BANNER_TITLE.match(lines[i].strip())
            if m:
                out.append((anchor_of(m.group(1)), m.group(1)))
    out.append(("call_items", "Identifiers and item records of the calls"))
    return out


def filter_header(lines, title):
    header = Header(lines)
    out = []
    page = []
    first = True
    open_group = False
    i = 0
    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        # Banners: the first dash line closes the group before, the title opens one.
        if BANNER.match(stripped):
            if i + 2 < len(lines) and BANNER.match(lines[i + 2].strip()):
                out.append("/** @} */\n" if open_group else "\n")
                m = BANNER_TITLE.match(lines[i + 1].strip())
                out.append(f"/** @defgroup {anchor_of(m.group(1))} {m.group(1)}\n")
                out.append(" * @{ */\n")
                open_group = True
                i += 3
                continue
            out.append(line)
            i += 1
            continue
        if stripped.startswith(REGION):
            out.append(("/** @} */ " if open_group else "") +
                       "/** @defgroup call_items Identifiers and item records of the calls */ /** @{ */\n")
            open_group = True
            i += 1
            continue
        family = FAMILY.match(stripped)
        if family:
            name = family.group(1)
            out.append(f"/** @}} */ /** @defgroup family_{name} {group_title_of_family(name)} */ /** @{{ */\n")
            i += 1
            continue
        if stripped == REGION_END:
            out.append("/** @} */\n")
            open_group = False
            i += 1
            continue
        if "edit the table, not this" in line:
            out.append(line)
            i += 1
            continue
        trailing = TRAILING.match(line)
        if trailing and "/*" not in trailing.group(1):
            end = comment_end(lines, i) if "*/" not in trailing.group(3) else i
            text = "".join([f"{trailing.group(1)}{trailing.group(2)}/**<{trailing.group(3)}\n"] + lines[i + 1:end + 1])
            out.append(link_terms(text, header))
            i = end + 1
            continue
        leading = LEADING.match(line)
        if leading:
            end = comment_end(lines, i)
            follows = lines[end + 1] if end + 1 < len(lines) else "\n"
            if first or not follows.strip():
                # A comment that stands alone belongs to the main page.
                page.append(comment_text(lines[i:end + 1]))
                out.extend("\n" for _ in range(i, end + 1))
                first = False
                i = end + 1
                continue
            indent, rest = leading.group(1), leading.group(2)
            text = f"{indent}/**{rest}\n" + "".join(lines[i + 1:end + 1])
            if follows.startswith("DRAV_EXPORT "):
                text = mark_sections(text)
            call = CALL.match(follows)
            if call:
                record = header.records.get(call.group(1), "its record")
                at = text.rindex("*/")
                text = text[:at].rstrip(" ") + CALL_PARAMETERS.format(record=record) + " " + text[at:]
            out.append(link_terms(text, header))
            i = end + 1
            continue
        out.append(line)
        i += 1
    if open_group:
        out.append("/** @} */\n")
    out.extend(line + "\n" for line in main_page(header, page, title))
    return "".join(out)


def main():
    path = sys.argv[1]
    title = sys.argv[2] if len(sys.argv) > 2 else "The C interface of libdrav"
    with open(path, encoding="utf-8") as f:
        lines = f.readlines()
    sys.stdout.write(filter_header(lines, title))
    return 0


if __name__ == "__main__":
    sys.exit(main())
