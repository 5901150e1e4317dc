import shutil
import subprocess

import pytest

import zedozuzev

pytestmark = pytest.mark.skipif(
    shutil.which("nm") is None or shutil.which("readelf") is None, reason="binutils missing"
)


def tool_output(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def test_exports_only_the_init_function():
    defined = tool_output("nm", "-D", "--defined-only", zedozuzev.__file__)
    names = [line.split()[-1] for line in defined.splitlines() if line.strip()]
    assert names == ["PyInit_zedozuzev"]


def test_does_not_link_libpython():
    dynamic = tool_output("readelf", "-d", zedozuzev.__file__)
    needed = [line for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert needed, dynamic
    assert not any("libpython" in line for line in needed)


def test_built_for_the_free_threaded_abi():
    assert "cpython-314t-" in zedozuzev.__file__
