"""The installed type stub: mypy --strict accepts the whole API, refuses misuse,
and the stub agrees with the module it describes."""

import pathlib
import re
import subprocess
import sys

import pytest
from mypy import api as mypy_api

TYPING_DIR = pathlib.Path(__file__).resolve().parent.parent / "typing"
WHOLE_API = TYPING_DIR / "whole_api.py"
MISUSE = TYPING_DIR / "misuse.py"

EXPECTED = re.compile(r"#\s*E:\s*([a-z-]+)\s*$")
REPORTED = re.compile(r"^(?P<path>.+?):(?P<line>\d+): error: .*\[(?P<code>[a-z-]+)\]$")


@pytest.fixture
def outside_the_tree(monkeypatch, tmp_path):
    """Runs from an empty directory, so the stub comes from site-packages and
    not from zedozuzev.pyi at the top of the source tree."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


def run_mypy(path):
    stdout, stderr, status = mypy_api.run(
        ["--strict", "--cache-dir", "/dev/null", "--no-error-summary", str(path)]
    )
    return stdout, stderr, status


def test_strict_mypy_accepts_the_whole_api(outside_the_tree):
    stdout, stderr, status = run_mypy(WHOLE_API)
    assert (stdout, stderr, status) == ("", "", 0)


def test_strict_mypy_refuses_each_misuse(outside_the_tree):
    expected = set()
    for number, line in enumerate(MISUSE.read_text().splitlines(), start=1):
        if match := EXPECTED.search(line):
            expected.add((number, match.group(1)))
    assert len(expected) > 20

    stdout, stderr, status = run_mypy(MISUSE)
    reported = set()
    for line in stdout.splitlines():
        if match := REPORTED.match(line):
            reported.add((int(match["line"]), match["code"]))
        else:
            assert ": note: " in line, line
    assert stderr == ""
    assert status == 1
    assert reported == expected


def test_whole_api_example_runs():
    # The typed example is real code: what it asserts holds at run time too.
    result = subprocess.run(
        [sys.executable, str(WHOLE_API)], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr


def test_stub_matches_the_module(outside_the_tree):
    # stubtest imports the built module and compares every name, signature and
    # member against the installed stub.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "zedozuzev"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
