#!/usr/bin/env python3
"""Checks the dynamic symbols of libdrav.so against the call table.

libdrav exports 117 calls, each as `drav_<family>_<call>` and `drav_<family>_<call>_async`,
and the seven process-wide calls: 241 functions, and no other symbol.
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
    args = parser.parse_args()

    calls = subprocess.run([sys.executable, args.tool, "--list-exports"], check=True, capture_output=True,
                           text=True).stdout.split()
    nm = subprocess.run(["nm", "-D", "--defined-only", args.library], check=True, capture_output=True,
                        text=True).stdout
    exported = {}
    for line in nm.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            exported[parts[2]] = parts[1]

    problems = []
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
        print(f"{len(functions)} functions exported: {len(calls)} calls in two forms and "
              f"{len(PROCESS_WIDE)} process-wide calls")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
