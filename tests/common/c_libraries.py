"""The C library objects a module of ours may ask the dynamic loader for, by
the C library it is built for (the last part of its SOABI, `gnu` or `musl`):
the C library's own objects and nothing else, since libsodium and the C++
runtime are linked in."""

import re
import subprocess

C_LIBRARY_OBJECTS = {
    "gnu": {"libc.so.6", "libm.so.6", "libpthread.so.0", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"},
    "musl": {"libc.musl-x86_64.so.1"},
}
# The object every module of that C library needs.
C_LIBRARY_ITSELF = {"gnu": "libc.so.6", "musl": "libc.musl-x86_64.so.1"}


def c_library_of(module_file):
    """`gnu` or `musl`, from a module file name such as
    zedozuzev.cpython-314t-x86_64-linux-musl.so."""
    found = re.search(r"-linux-(gnu|musl)\.so$", str(module_file))
    assert found, module_file
    return found.group(1)


def needed_objects(module_file):
    dynamic = subprocess.run(["readelf", "-d", "-W", module_file], capture_output=True, text=True,
                             check=True).stdout
    return set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
