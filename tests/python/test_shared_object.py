import re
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


def test_needs_only_the_c_library():
    """Neither libpython nor libsodium nor the C++ runtime: both of the latter
    are linked in, so the module loads wherever the C library does."""
    dynamic = tool_output("readelf", "-d", "-W", zedozuzev.__file__)
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    if any(name.startswith(("libasan", "libtsan")) for name in needed):
        pytest.skip("a sanitizer build of the module links the sanitizer and C++ runtimes")
    assert "libc.so.6" in needed, dynamic
    assert needed <= {"libc.so.6", "libm.so.6", "libpthread.so.0", "ld-linux-x86-64.so.2"}, needed


def test_built_for_the_free_threaded_abi():
    assert "cpython-314t-" in zedozuzev.__file__
