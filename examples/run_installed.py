#!/usr/bin/env python3
"""Installs libdrav from a build tree into a temporary prefix and uses it from outside, as a
program built on the library would.

--mode pkg-config: checks what the prefix holds (libdrav.so.MAJOR as the soname, the
development link, drav.h, drav.pc, the CMake package, the API reference, the licence and the
notices), then compiles local_history.c with the
flags `pkg-config --cflags --libs drav` gives and runs it.

--mode readme: follows the README's recipe for installing the library and building a program on
it, command by command as written, in a fresh home folder: the commands between the README's
"library-recipe" markers. Two stand-ins only: the build folder the recipe installs from is this
build tree (installed with --component drav, the library's part: the recipe's library-only build
holds nothing else), and the recipe's scripts/install-deps.sh and scripts/build.sh, which made
this tree, are not run again.

--mode examples: configures examples/ as a project of its own with find_package(drav) against
the prefix, builds every example and runs each; clone_push runs against the test remote, after
sign_in has signed the user in with a token the remote knows.
"""
import argparse
import base64
import os
import shutil
import subprocess
import sys
import tempfile


def run(command, **kwargs):
    print("$", " ".join(command), flush=True)
    result = subprocess.run(command, text=True, capture_output=True, **kwargs)
    sys.stdout.write(result.stdout)
    sys.stderr.write(result.stderr)
    if result.returncode != 0:
        raise SystemExit(f"{command[0]} failed with status {result.returncode}")
    return result.stdout


def install(build, prefix):
    run(["cmake", "--install", build, "--component", "drav", "--prefix", prefix])
    libdir = None
    for candidate in ("lib", "lib64", os.path.join("lib", "x86_64-linux-gnu")):
        if os.path.exists(os.path.join(prefix, candidate, "pkgconfig", "drav.pc")):
            libdir = os.path.join(prefix, candidate)
    if libdir is None:
        raise SystemExit("the prefix holds no drav.pc")
    return libdir


def check_layout(prefix, libdir, version):
    major = version.split(".")[0]
    real = os.path.join(libdir, f"libdrav.so.{version}")
    soname = os.path.join(libdir, f"libdrav.so.{major}")
    link = os.path.join(libdir, "libdrav.so")
    problems = []
    if not os.path.isfile(real) or os.path.islink(real):
        problems.append(f"no library file {real}")
    if os.readlink(soname) != os.path.basename(real) if os.path.islink(soname) else True:
        problems.append(f"{soname} is not a link to {os.path.basename(real)}")
    if not os.path.islink(link):
        problems.append(f"no development link {link}")
    docs = os.path.join(prefix, "share", "doc", "drav")
    for path in (os.path.join(prefix, "include", "drav.h"), os.path.join(libdir, "cmake", "drav", "dravConfig.cmake"),
                 os.path.join(libdir, "cmake", "drav", "dravConfigVersion.cmake"), os.path.join(docs, "LICENSE"),
                 os.path.join(docs, "THIRD-PARTY-NOTICES.md"), os.path.join(docs, "CHANGELOG.md"),
                 os.path.join(docs, "reference", "index.html"),
                 os.path.join(docs, "reference", "structdrav__globals__t.html")):
        if not os.path.isfile(path):
            problems.append(f"missing {path}")
    # The reference documents the calls of the installed header, and its main page the rules
    # they share.
    for page, names in (("drav_8h.html", ("drav_revision_commit", "drav_branch_merge_start_async")),
                        ("index.html", ("Branches and revisions", "Error codes"))):
        reference = os.path.join(docs, "reference", page)
        if os.path.isfile(reference):
            with open(reference, encoding="utf-8") as f:
                pages = f.read()
            for name in names:
                if name not in pages:
                    problems.append(f"the installed reference's {page} does not show {name}")
    # The remote module: private, beside the library, exporting its one entry alone.
    module = os.path.join(libdir, f"drav-{major}", "libdrav-remote.so")
    if not os.path.isfile(module):
        problems.append(f"no remote module {module}")
    else:
        exported = [line.split()[-1] for line in run(["nm", "-D", "--defined-only", module]).splitlines() if line.strip()]
        # The version node itself may be listed as an absolute symbol.
        exported = [name for name in exported if name != "DRAV_REMOTE_1"]
        if exported != ["drav_remote_entry_v1@@DRAV_REMOTE_1"]:
            problems.append(f"the remote module exports {exported}")
    dynamic = run(["readelf", "-d", real])
    if f"Library soname: [libdrav.so.{major}]" not in dynamic:
        problems.append(f"the soname of {real} is not libdrav.so.{major}")
    if problems:
        raise SystemExit("\n".join(problems))


def pkg_config_build(args, prefix, libdir, work):
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))
    reported = run(["pkg-config", "--modversion", "drav"], env=env).strip()
    if reported != args.version:
        raise SystemExit(f"pkg-config reports version {reported}, the library is {args.version}")
    flags = run(["pkg-config", "--cflags", "--libs", "drav"], env=env).split()
    program = os.path.join(work, "local_history")
    run([args.cc, *args.cflags.split(), "-std=c99", "-Wall", "-Wextra", "-Werror",
         os.path.join(args.examples, "local_history.c"), "-o", program, *flags, f"-Wl,-rpath,{libdir}"])
    repository = os.path.join(work, "repository")
    os.makedirs(repository)
    out = run([program, repository])
    for wanted in ("revision 2 ", "A second line", "revision 1 ", "Add the notes"):
        if wanted not in out:
            raise SystemExit(f"the history does not show {wanted!r}")


def check_command_lines(build, work):
    """Each example refuses an option or a wrong count of arguments with its usage line and
    status 2, doing nothing, and prints its usage with status 0 for --help."""
    folder = os.path.join(work, "command-lines")
    os.makedirs(folder)
    problems = []
    for example in ("local_history", "branch_merge", "storage_handle", "async_events", "sign_in", "clone_push"):
        program = os.path.join(build, example)
        for arguments, status, stream in ((["--bogus"], 2, "stderr"), ([], 2, "stderr"),
                                          (["--help"], 0, "stdout")):
            result = subprocess.run([program, *arguments], cwd=folder, capture_output=True, text=True)
            text = getattr(result, stream)
            if result.returncode != status or not text.rstrip("\n").split("\n")[-1].startswith("usage: "):
                problems.append(f"{example} {' '.join(arguments)}: status {result.returncode}\n{result.stdout}{result.stderr}")
    if os.listdir(folder):
        problems.append(f"the refused command lines left {os.listdir(folder)} behind")
    if problems:
        raise SystemExit("\n".join(problems))


def readme_recipe(readme):
    """The shell commands between the README's recipe markers: its indented code lines, with
    continuation lines joined."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    begin, end = "<!-- library-recipe -->", "<!-- end of library-recipe -->"
    if begin not in text or end not in text:
        raise SystemExit(f"{readme} has no {begin} section")
    commands, pending = [], ""
    for line in text.split(begin, 1)[1].split(end, 1)[0].split("\n"):
        if not line.startswith("    "):
            continue
        pending += line.strip()
        if pending.endswith("\\"):
            pending = pending[:-1]
            continue
        commands.append(pending)
        pending = ""
    return commands


def readme_build(args, work):
    home = os.path.join(work, "home")
    os.makedirs(home)
    shutil.copytree(args.examples, os.path.join(work, "examples"))
    # Outside programs built against a library compiled with the sanitizers need their runtime
    # too: the recipe's `cc` gets the flags through a stand-in first on the path.
    tools = os.path.join(work, "tools")
    os.makedirs(tools)
    with open(os.path.join(tools, "cc"), "w") as f:
        f.write(f'#!/bin/sh\nexec {args.cc} {args.cflags} "$@"\n')
    os.chmod(os.path.join(tools, "cc"), 0o755)
    env = {key: value for key, value in os.environ.items() if not key.startswith(("PKG_CONFIG", "LD_"))}
    env.update(HOME=home, PATH=tools + os.pathsep + os.environ["PATH"])
    script = []
    for command in readme_recipe(os.path.join(args.examples, "..", "README.md")):
        words = command.split()
        if words[0] in ("scripts/install-deps.sh", "scripts/build.sh"):
            continue
        if words[:3] == ["cmake", "--install", "build/drav"]:
            command = command.replace("cmake --install build/drav", f"cmake --install {args.build} --component drav", 1)
        script.append(command)
    print("the recipe:\n  " + "\n  ".join(script), flush=True)
    out = run(["bash", "-euo", "pipefail", "-c", "\n".join(script)], cwd=work, env=env)
    for wanted in ("revision 2 ", "A second line", "revision 1 ", "Add the notes"):
        if wanted not in out:
            raise SystemExit(f"the program the recipe built does not show {wanted!r} in its history")
    # The recipe builds its program outside the folder it is run in (the repository, for a
    # reader), and the program keeps finding the library in a new shell, with nothing set but
    # the home.
    def programs_in(folder):
        return [os.path.join(folder, name) for name in os.listdir(folder)
                if os.access(os.path.join(folder, name), os.X_OK) and os.path.isfile(os.path.join(folder, name))]
    if programs_in(work):
        raise SystemExit(f"the recipe left programs in the folder it ran in: {programs_in(work)}")
    programs = programs_in(os.path.join(home, "drav-example"))
    if len(programs) != 1:
        raise SystemExit(f"the recipe should build one program, not {programs}")
    repository = os.path.join(work, "again")
    run([programs[0], repository], env={"HOME": home, "PATH": "/usr/bin:/bin"})


def b64url(text):
    return base64.urlsafe_b64encode(text.encode()).decode().rstrip("=")


def examples_build(args, prefix, libdir, work):
    build = os.path.join(work, "examples")
    run(["cmake", "-S", args.examples, "-B", build, "-G", "Ninja", f"-DCMAKE_PREFIX_PATH={prefix}",
         f"-DCMAKE_C_COMPILER={args.cc}", f"-DCMAKE_C_FLAGS={args.cflags}",
         f"-DCMAKE_EXE_LINKER_FLAGS={args.cflags}", f"-DCMAKE_BUILD_RPATH={libdir}"])
    run(["cmake", "--build", build])
    check_command_lines(build, work)
    for example in ("local_history", "branch_merge", "storage_handle", "async_events"):
        folder = os.path.join(work, example)
        os.makedirs(folder)
        run([os.path.join(build, example), folder])

    # The test remote: its first line names its port and the authority of its certificate.
    remote = subprocess.Popen([args.remote_server, os.path.join(work, "remote")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        port, authority = remote.stdout.readline().split()
        env = dict(os.environ, GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=authority,
                   DRAV_AUTH_PATH=os.path.join(work, "tokens"), DRAV_AUTH_STORE="fallback")
        suppressions = os.path.join(work, "leaks.supp")
        with open(suppressions, "w") as f:
            f.write("leak:libcrypto.so\nleak:libcares.so\n")
        env["LSAN_OPTIONS"] = f"suppressions={suppressions}"
        token = (b64url('{"alg":"RS256"}') + "." +
                 b64url('{"iss":"localhost","sub":"u-alice","name":"alice","exp":4102444800,"aud":"localhost"}') +
                 ".sig")
        remote.stdin.write(f"user {token} u-alice alice\n")
        remote.stdin.flush()
        remote.stdout.readline()
        out = run([os.path.join(build, "sign_in"), token, f"https://localhost:{port}"], env=env)
        if "signed in as alice" not in out:
            raise SystemExit("sign_in did not report the user")
        out = run([os.path.join(build, "clone_push"), f"grpcs://localhost:{port}/example", "u-alice",
                   os.path.join(work, "first"), os.path.join(work, "second")], env=env)
        if "a level with two rooms" not in out or not out.rstrip().endswith("written without the remote"):
            raise SystemExit("the first copy did not read the second copy's changes after its sync")
        # The prefix moved elsewhere: the library still finds its remote module beside itself.
        moved = os.path.join(work, "moved-prefix")
        os.rename(prefix, moved)
        moved_libdir = os.path.join(moved, os.path.relpath(libdir, prefix))
        moved_env = dict(env, LD_LIBRARY_PATH=moved_libdir)
        out = run([os.path.join(build, "clone_push"), f"grpcs://localhost:{port}/moved", "u-alice",
                   os.path.join(work, "third"), os.path.join(work, "fourth")], env=moved_env)
        if "a level with two rooms" not in out:
            raise SystemExit("the examples did not reach the remote from the moved prefix")
        os.rename(moved, prefix)
    finally:
        remote.stdin.write("quit\n")
        remote.stdin.close()
        remote.wait(timeout=60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["pkg-config", "examples", "readme"], required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--examples", required=True)
    parser.add_argument("--cc", required=True)
    parser.add_argument("--cflags", default="")
    parser.add_argument("--remote-server", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="drav-installed-")
    try:
        if args.mode == "readme":
            readme_build(args, work)
            print("ok")
            return 0
        prefix = os.path.join(work, "prefix")
        libdir = install(args.build, prefix)
        check_layout(prefix, libdir, args.version)
        if args.mode == "pkg-config":
            pkg_config_build(args, prefix, libdir, work)
        else:
            examples_build(args, prefix, libdir, work)
        print("ok")
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
