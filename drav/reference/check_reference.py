#!/usr/bin/env python3
"""Reads the generated reference (the HTML pages Doxygen wrote from drav.h) the way a reader
meets it, and fails when it leaves a reader without an answer:

- every exported call of the header has an entry of its own, and the entry says what the call
  does beyond its prototype and its parameters; the entry of a blocking form also says what it
  returns;
- the main page holds the rules every call shares, each under its own heading, and a contents
  list that links to each of them;
- Doxygen found every link the text makes (its warnings file, when given, is empty).

  check_reference.py --html DIR --header drav.h [--warnings FILE]
"""
import argparse
import html.parser
import os
import re
import sys

# The shared rules a reader must find on the main page, by their headings.
SHARED_RULES = [
    "Blocking and asynchronous forms", "Records and their memory", "The status word", "Compatibility",
    "Callbacks", "Paths", "Repository URLs", "Error codes", "Error details", "Branch names", "Branch specifiers",
    "Revision specifiers", "History", "Anchors", "Merge conflicts", "Threads and processes",
]


class Node:
    def __init__(self, tag, attrs, parent):
        self.tag, self.attrs, self.parent, self.children = tag, dict(attrs), parent, []

    def classes(self):
        return (self.attrs.get("class") or "").split()

    def text(self):
        return "".join(c if isinstance(c, str) else c.text() for c in self.children)

    def walk(self):
        yield self
        for c in self.children:
            if isinstance(c, Node):
                yield from c.walk()


VOID = {"br", "img", "hr", "meta", "link", "input"}


class Tree(html.parser.HTMLParser):
    """The page as a tree of nodes; Doxygen's pages are well formed enough for this."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.root = Node("root", [], None)
        self.current = self.root
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.current)
        self.current.children.append(node)
        if tag not in VOID:
            self.current = node

    def handle_endtag(self, tag):
        node = self.current
        while node is not None and node.tag != tag:
            node = node.parent
        if node is not None and node.parent is not None:
            self.current = node.parent

    def handle_data(self, data):
        self.current.children.append(data)


def calls_of(header):
    with open(header, encoding="utf-8") as f:
        return re.findall(r"^DRAV_EXPORT [^(]*?\b(drav_\w+)\(", f.read(), re.M)


def entries(html_dir):
    """Every member entry of every page: the entry's name to the list of its doc blocks."""
    found = {}
    for name in sorted(os.listdir(html_dir)):
        if not name.endswith(".html"):
            continue
        with open(os.path.join(html_dir, name), encoding="utf-8") as f:
            tree = Tree(f.read())
        title = None
        for node in tree.root.walk():
            if node.tag == "h2" and "memtitle" in node.classes():
                title = re.sub(r"[\s\u25c6()]+", "", node.text())
            elif node.tag == "div" and "memdoc" in node.classes() and title:
                found.setdefault(title, []).append((name, node))
                title = None
    return found


def description(memdoc):
    """The entry's own words: its text without the parameter list."""
    parts = []

    def take(node):
        for c in node.children:
            if isinstance(c, str):
                parts.append(c)
            elif not (c.tag == "dl" and "params" in c.classes()):
                take(c)
    take(memdoc)
    return " ".join("".join(parts).split())


def has_return(memdoc):
    return any(n.tag == "dl" and "return" in n.classes() for n in memdoc.walk())


def check_calls(html_dir, header):
    problems = []
    found = entries(html_dir)
    for call in calls_of(header):
        docs = found.get(call)
        if not docs:
            problems.append(f"{call}: no entry of its own in the reference")
            continue
        # A call documented on a family page and listed on the header's page: take the fullest.
        page, memdoc = max(docs, key=lambda d: len(description(d[1])))
        words = description(memdoc)
        if len(words.split()) < 4:
            problems.append(f"{call} ({page}): the entry says nothing of what the call does")
        if not call.endswith("_async") and not has_return(memdoc):
            problems.append(f"{call} ({page}): the entry does not say what the call returns")
    return problems


def check_main_page(html_dir):
    problems = []
    with open(os.path.join(html_dir, "index.html"), encoding="utf-8") as f:
        tree = Tree(f.read())
    headings = {}
    links = set()
    for node in tree.root.walk():
        if node.tag in ("h1", "h2", "h3"):
            anchor = next((n.attrs.get("id") or n.attrs.get("name") for n in node.walk()
                           if n.tag == "a" and (n.attrs.get("id") or n.attrs.get("name"))), None)
            headings[" ".join(node.text().split())] = anchor
        href = node.attrs.get("href", "") if node.tag == "a" else ""
        if href.startswith("#") or href.startswith("index.html#"):
            links.add(href.split("#", 1)[1])
    for rule in SHARED_RULES:
        if rule not in headings:
            problems.append(f"the main page has no heading \"{rule}\"")
        elif headings[rule] not in links:
            problems.append(f"the main page's contents do not link to \"{rule}\"")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--html", required=True, help="the reference's html folder")
    parser.add_argument("--header", required=True, help="drav.h")
    parser.add_argument("--warnings", help="the warnings file Doxygen wrote")
    args = parser.parse_args()
    problems = check_calls(args.html, args.header) + check_main_page(args.html)
    if args.warnings and os.path.exists(args.warnings):
        with open(args.warnings, encoding="utf-8") as f:
            problems += [f"Doxygen: {line.strip()}" for line in f if line.strip()]
    if problems:
        print("The reference leaves a reader without an answer:")
        print("\n".join(problems))
        return 1
    print(f"ok: {len(calls_of(args.header))} calls with entries of their own, {len(SHARED_RULES)} shared rules "
          "on the main page")
    return 0


if __name__ == "__main__":
    sys.exit(main())
