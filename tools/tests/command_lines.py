#!/usr/bin/env python3
"""Runs each installed program with command lines it must refuse and with --help.

A refused command line (an unknown option, an option without its value, a value that is not
what the option takes, too many or too few arguments) ends with its usage on standard error
and status 2, having done nothing: every program runs in an empty folder that must stay empty.
--help prints the usage on standard output and ends with status 0.

Usage: command_lines.py NAME=PROGRAM...
"""
import os
import subprocess
import sys
import tempfile

# (program, arguments, what standard error must also say)
REFUSED = [
    ("vesk-player", ["--bogus"], 'unknown option "--bogus"'),
    ("vesk-player", ["--frame", "3"], 'unknown option "--frame"'),
    ("vesk-player", ["-x"], 'unknown option "-x"'),
    ("vesk-player", ["--scene"], "--scene needs a value"),
    ("vesk-player", ["--png"], "--png needs a value"),
    ("vesk-player", ["--frames", "3x"], '--frames needs a number of frames, not "3x"'),
    ("vesk-player", ["--address", "nowhere:99999", "--local-mode"], "--address needs HOST:PORT"),
    ("vesk-drav-roundtrip", ["--bogus"], 'unknown option "--bogus"'),
    ("vesk-drav-roundtrip", ["-v", "folder"], 'unknown option "-v"'),
    ("vesk-drav-roundtrip", ["one", "two"], "one folder at most"),
    ("vesk-demo-package", ["--bogus"], 'unknown option "--bogus"'),
    ("vesk-demo-package", ["scene.json"], "it takes a description and a package, 1 argument was given"),
    ("vesk-demo-package", [], "it takes a description and a package, 0 arguments were given"),
    ("vesk-demo-service", ["--bogus"], 'unknown argument "--bogus"'),
    ("vesk-demo-service", ["--package"], "--package needs a value"),
    ("vesk-demo-service", ["--package", "P", "--port", "fifty"], '--port needs a number from 0 to 65535, not "fifty"'),
    ("vesk-demo-service", ["--package", "P", "--port", "70000"], "--port needs a number from 0 to 65535"),
    ("vesk-demo-service", ["--edit", "127.0.0.1:1", "--count", "0"], "--count needs a number from 1 to 1000000"),
    ("vesk-demo-service", [], "it needs --package, or --edit with an address"),
]


def run(program, arguments, folder):
    env = dict(os.environ, HOME=folder, XDG_RUNTIME_DIR=folder)
    env.pop("DISPLAY", None)
    return subprocess.run([program, *arguments], cwd=folder, env=env, capture_output=True, text=True, timeout=120)


def main():
    programs = dict(argument.split("=", 1) for argument in sys.argv[1:])
    problems = []
    for name, arguments, message in REFUSED:
        with tempfile.TemporaryDirectory(prefix="command-line-") as folder:
            result = run(programs[name], arguments, folder)
            line = " ".join([name, *arguments])
            lines = result.stderr.rstrip("\n").split("\n")
            if result.returncode != 2:
                problems.append(f"{line}: status {result.returncode}, not 2\n{result.stderr}")
            if message not in result.stderr:
                problems.append(f"{line}: standard error does not say {message!r}\n{result.stderr}")
            # The usage line may go on over indented lines of its own.
            last = len(lines) - 1
            while last > 0 and lines[last].startswith(" "):
                last -= 1
            if not lines[last].startswith("usage: "):
                problems.append(f"{line}: standard error does not end with a usage line\n{result.stderr}")
            if os.listdir(folder):
                problems.append(f"{line}: it left {sorted(os.listdir(folder))} behind")
    for name, program in programs.items():
        with tempfile.TemporaryDirectory(prefix="command-line-") as folder:
            result = run(program, ["--help"], folder)
            if result.returncode != 0 or not result.stdout.startswith("usage: ") or result.stderr:
                problems.append(f"{name} --help: status {result.returncode}\n{result.stdout}{result.stderr}")
            if os.listdir(folder):
                problems.append(f"{name} --help: it left {sorted(os.listdir(folder))} behind")
    print("\n".join(problems) if problems else f"ok: {len(REFUSED)} refused command lines, {len(programs)} helps")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
