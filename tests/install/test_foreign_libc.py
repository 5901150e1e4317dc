"""A wheel from `make wheels` on the C library it claims, with an interpreter
built against that C library ($ZEDOZUZEV_FOREIGN_PYTHON; $ZEDOZUZEV_FOREIGN_LIBC
says which: "glibc 2.31", "glibc 2.31 aarch64", run under qemu, or "musl").
pip there picks the wheel from
$ZEDOZUZEV_DIST by itself and installs it offline into a fresh venv, with the
packages the Python tests import from $ZEDOZUZEV_FOREIGN_WHEELHOUSE; then a
round trip, tokens both ways with the native build that runs these tests, and
the Python test suite, all on that C library."""

import ast
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

from conftest import ROOT, check_round_trip, offline_env, run
from zedozuzev import Backend, Veilmark

# What the process maps as its C library, by the libc it claims, the family
# of platform tags its wheel must carry, the processor it is built for, and
# what its pytest run leaves out: under qemu's user mode faulthandler cannot
# set up its signal stack (MemoryError at start-up).
LIBC = {
    "glibc 2.31": {"loader": re.compile(r"/ld-2\.31\.so$"), "tag": "manylinux_", "machine": "x86_64",
                   "pytest": []},
    "glibc 2.31 aarch64": {"loader": re.compile(r"/aarch64-linux-gnu/ld-2\.31\.so$"), "tag": "manylinux_",
                           "machine": "aarch64", "pytest": ["-p", "no:faulthandler"]},
    "musl": {"loader": re.compile(r"/ld-musl-x86_64\.so\.1$|/x86_64-linux-musl/libc\.so$"),
             "tag": "musllinux_", "machine": "x86_64", "pytest": []},
}
KEY = 0x00112233445566778899AABBCCDDEEFF
# Modules a test file needs that its import statements do not show: the
# child interpreters of the allocation sweep import ctypes, and mypy keeps
# its cache in sqlite3. An interpreter built without them leaves the file out.
HIDDEN_NEEDS = {"test_memory_failure.py": {"ctypes"}, "test_typing.py": {"sqlite3"}}
TEST_SUITE = ROOT / "tests" / "python"


def setting(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set: run these tests through make glibc-2.31-test or make musl-test")
    return value


@pytest.fixture(scope="module")
def libc():
    name = setting("ZEDOZUZEV_FOREIGN_LIBC")
    assert name in LIBC, name
    return LIBC[name]


@pytest.fixture(scope="module")
def foreign(tmp_path_factory):
    """A fresh venv of the foreign interpreter with the wheel pip chose for it
    and every test package that has a wheel there, all installed offline."""
    interpreter = setting("ZEDOZUZEV_FOREIGN_PYTHON")
    env = tmp_path_factory.mktemp("foreign") / "venv"
    run([interpreter, "-m", "venv", env], cwd=env.parent)
    python = env / "bin" / "python"
    pip = [python, "-m", "pip", "install", "-q", "--disable-pip-version-check", "--no-index"]
    run([*pip, "--find-links", setting("ZEDOZUZEV_DIST"), "zedozuzev"], cwd=env.parent,
        env=offline_env())
    wheels = sorted(pathlib.Path(setting("ZEDOZUZEV_FOREIGN_WHEELHOUSE")).glob("*.whl"))
    if wheels:
        run([*pip, "--no-deps", *wheels], cwd=env.parent, env=offline_env())
    return python


def test_pip_installs_the_wheel_of_this_c_library(foreign, libc):
    wheel = run([foreign, "-I", "-c", "import importlib.metadata as m; "
                 "print(m.distribution('zedozuzev').read_text('WHEEL'))"], cwd=foreign.parent).stdout
    tags = re.findall(r"^Tag: (\S+)$", wheel, re.MULTILINE)
    assert tags and all(tag.split("-")[2].startswith(libc["tag"]) and tag.endswith("_" + libc["machine"])
                        for tag in tags), wheel
    machine = run([foreign, "-I", "-c", "import platform; print(platform.machine())"], cwd=foreign.parent)
    assert machine.stdout.strip() == libc["machine"]


def test_round_trip_on_that_c_library_alone(foreign, libc):
    module_file = check_round_trip(foreign)
    # The process maps that C library's loader and no other C library.
    script = textwrap.dedent(
        """
        import zedozuzev
        with open("/proc/self/maps") as maps:
            print("\\n".join(sorted({line.split()[-1] for line in maps if "/" in line})))
        """
    )
    mapped = run([foreign, "-I", "-c", script], cwd=foreign.parent).stdout.splitlines()
    assert module_file in mapped
    assert any(libc["loader"].search(path) for path in mapped), mapped
    # No shared object from this machine's own glibc directories (its locale
    # data may be mapped).
    assert not any(path.startswith(("/lib/x86_64-linux-gnu/", "/usr/lib/x86_64-linux-gnu/"))
                   and ".so" in path for path in mapped), mapped


def test_tokens_open_both_ways_with_the_native_build(foreign):
    script = textwrap.dedent(
        """
        import sys
        from zedozuzev import Backend, Veilmark
        for backend, token in zip((Backend.AES256_GCM, Backend.XCHACHA20_POLY1305), sys.argv[2:]):
            veilmark = Veilmark(backend, key=int(sys.argv[1]))
            assert veilmark.decrypt_for(token, "native") == b"from the native build"
            print(veilmark.encrypt(b"from the foreign build", purpose="foreign"))
        """
    )
    backends = (Backend.AES256_GCM, Backend.XCHACHA20_POLY1305)
    native = [Veilmark(backend, key=KEY) for backend in backends]
    minted = [veilmark.encrypt(b"from the native build", purpose="native") for veilmark in native]
    result = run([foreign, "-I", "-c", script, KEY, *minted], cwd=foreign.parent)
    answers = result.stdout.split()
    assert len(answers) == 2
    for veilmark, token in zip(native, answers):
        assert veilmark.decrypt_for(token, "foreign") == b"from the foreign build"


def imports_of(path):
    """The full names of every module a file imports, anywhere in it."""
    names = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            names |= {alias.name for alias in node.names}
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names.add(node.module)
    return names


def needed_modules(path):
    """What a test file imports, with what the suite's own helper modules
    that it imports, and the examples it names, import in turn."""
    helpers = {path.stem: path for folder in (TEST_SUITE, ROOT / "tests" / "common")
               for path in folder.glob("*.py")}
    text = path.read_text()
    examples = [example for example in (ROOT / "examples").glob("*.py") if example.stem in text]
    seen, todo, needed = set(), [path, *examples], set(HIDDEN_NEEDS.get(path.name, ()))
    while todo:
        current = todo.pop()
        for name in imports_of(current):
            if name in helpers and name not in seen:
                seen.add(name)
                todo.append(helpers[name])
            elif name not in helpers:
                needed.add(name)
    return needed


def unimportable(python):
    """The modules the test suite imports that this venv cannot, each with
    the reason: each is imported in a process of its own, since a wheel
    built for another C library build can crash its interpreter outright."""
    imported = set()
    for path in TEST_SUITE.glob("test_*.py"):
        imported |= needed_modules(path)
    reasons = {}
    stdlib = set(sys.stdlib_module_names) - {name for needs in HIDDEN_NEEDS.values() for name in needs}
    # All at once: under emulation each import takes seconds.
    probes = {name: subprocess.Popen([python, "-c", f"import {name}"], cwd=python.parent,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
              for name in sorted(imported - {"zedozuzev"} - stdlib)}
    for name, probe in probes.items():
        _, stderr = probe.communicate(timeout=300)
        if probe.returncode < 0:
            reasons[name] = f"importing it kills the interpreter (signal {-probe.returncode})"
        elif probe.returncode != 0:
            reasons[name] = (stderr.strip().splitlines() or ["no message"])[-1]
    return reasons


def test_python_suite_on_that_c_library(foreign, libc, capsys):
    ignored = set()
    missing = unimportable(foreign)
    files = sorted(TEST_SUITE.glob("test_*.py"))
    for path in files:
        for name in sorted(needed_modules(path) & set(missing)):
            ignored.add(path)
            with capsys.disabled():
                print(f"\n{path.name} left out: it needs {name}; {missing[name]}")
    # Two pytest processes, each with half the files (the larger files
    # shared out first), so that both cores work: under emulation the suite
    # takes minutes.
    shares = [[], []]
    for path in sorted(set(files) - ignored, key=lambda path: -path.stat().st_size):
        min(shares, key=lambda share: sum(other.stat().st_size for other in share)).append(path)
    runs = [subprocess.Popen([foreign, "-m", "pytest", "-q", "-p", "no:cacheprovider", *libc["pytest"], *share],
                             cwd=foreign.parent, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for share in shares]
    results = [(run, *run.communicate(timeout=1800)) for run in runs]
    for run, stdout, stderr in results:
        assert run.returncode == 0, stdout[-6000:] + stderr[-3000:]
    with capsys.disabled():
        summaries = " and ".join(stdout.strip().splitlines()[-1] for _, stdout, _ in results)
        print(f"\non {os.environ['ZEDOZUZEV_FOREIGN_LIBC']}: {summaries}")
