#!/usr/bin/env python3
"""Checks the dynamic symbols of libdrav.so against the call table.

libdrav exports 117 calls, each as `drav_<family>_<call>` and `drav_<family>_<call>_async`,
and the seven process-wide calls: 241 functions, each under the library's version node, and no
other symbol but that node.
"""
import argparse
import subprocess
import sys

CALLS = 117
PROCESS_WIDE = {"drav_version", "drav_user_directory", "drav_event_type", "drav_set_thread_limit",
                "drav_set_allocator", "drav_log_configure", "drav_shutdown"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True)
    parser.add_argument("--tool", required=True, help="gen_calls.py")
    parser.add_argument("--version-node", required=True, help="the node every export carries, e.g. DRAV_0")
    args = parser.parse_args()

    calls = subprocess.run([sys.executable, args.tool, "--list-exports"], check=True, capture_output=True,
                           text=True).stdout.split()
    nm = subprocess.run(["nm", "-D", "--defined-only", args.library], check=True, capture_output=True,
                        text=True).stdout
    exported = {}
    problems = []
    for line in nm.splitlines():
        parts = line.split()
        if len(parts) < 3:
            continue
        name, kind = parts[2], parts[1]
        if name == args.version_node and kind == "A":
            continue  # the node itself, which GNU ld lists as an absolute symbol
        name, _, node = name.partition("@@")
        if node != args.version_node:
            problems.append(f"{name} is exported under the version node '{node}', not {args.version_node}")
        exported[name] = kind

    if len(calls) != CALLS:
        problems.append(f"the table lists {len(calls)} calls, the interface has {CALLS}")
    wanted = set(PROCESS_WIDE)
    for call in calls:
        wanted.add(call)
        wanted.add(call + "_async")
    for name in sorted(wanted - exported.keys()):
        problems.append(f"not exported: {name}")
    for name in sorted(exported.keys() - wanted):
        problems.append(f"exported but not part of the interface: {name}")
    for name in sorted(wanted & exported.keys()):
        if exported[name] != "T":
            problems.append(f"{name} is exported as '{exported[name]}', not as a function")
    functions = [name for name, kind in exported.items() if kind == "T" and name.startswith("drav_")]
    if len(functions) != 2 * CALLS + len(PROCESS_WIDE):
        problems.append(f"{len(functions)} functions exported, expected {2 * CALLS + len(PROCESS_WIDE)}")

    for problem in problems:
        print(problem, file=sys.stderr)
    if not problems:
        print(f"{len(functions)} functions exported under {args.version_node}: {len(calls)} calls in two forms "
              f"and {len(PROCESS_WIDE)} process-wide calls")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
