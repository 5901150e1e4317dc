"""Every wheel from `make wheels`: its tag, contents, metadata and the symbols
its module needs of the C library; and the wheel this machine installs, whose
module needs nothing of the machine but the C library. It installs offline
into a fresh environment, runs with every libsodium shared object on the
machine hidden, and runs beside PyNaCl's own libsodium. (tests/install/
test_foreign_libc.py runs each wheel on its own C library.)"""

import email.parser
import functools
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap
import zipfile

import pytest
from mypy import api as mypy_api
from packaging.tags import sys_tags
from packaging.utils import parse_wheel_filename

from conftest import ROOT, ROUND_TRIP, check_round_trip, distributions, offline_env, run

sys.path.insert(0, str(ROOT / "tests" / "common"))
from c_libraries import C_LIBRARY_ITSELF, C_LIBRARY_OBJECTS, needed_objects  # noqa: E402

STUB = ROOT / "zedozuzev.pyi"
WHOLE_API = ROOT / "tests" / "typing" / "whole_api.py"
VERSION = "3.0.0"
# The platform tags we build (family and processor), what C library each is
# for, and the newest version of that C library a wheel of it may ask for:
# glibc 2.28 covers RHEL 8, Debian 10, Ubuntu 18.10 and Amazon Linux 2023 (on
# Graviton too); musl 1.2 every Alpine since 3.13.
PLATFORMS = {
    "manylinux x86_64": (re.compile(r"manylinux_(\d+)_(\d+)_x86_64"), "gnu", (2, 28)),
    "manylinux aarch64": (re.compile(r"manylinux_(\d+)_(\d+)_aarch64"), "gnu", (2, 28)),
    "musllinux x86_64": (re.compile(r"musllinux_(\d+)_(\d+)_x86_64"), "musl", (1, 2)),
}
# The newest glibc symbol version the manylinux module binds to (getrandom
# and explicit_bzero). A toolchain or libsodium that asks for a newer one
# fails here, before the wheel's tag and README's list of systems drift.
GLIBC_NEEDED = (2, 25)
ALL_WHEELS = distributions("zedozuzev-*.whl")


def platform_of(wheel):
    """(family, C library, the tag's version) of a wheel's one platform tag."""
    platforms = {tag.platform for tag in parse_wheel_filename(wheel.name)[3]}
    assert len(platforms) == 1, platforms
    platform = platforms.pop()
    for family, (pattern, libc, _newest) in PLATFORMS.items():
        if found := pattern.fullmatch(platform):
            return family, libc, (int(found.group(1)), int(found.group(2)))
    pytest.fail(f"{wheel.name}: a platform tag we do not build")


each_wheel = pytest.mark.parametrize("any_wheel", ALL_WHEELS, ids=lambda path: path.name)
# Where shared libraries live on a Debian machine (and most others); /lib and
# /lib64 are links into /usr on current systems.
LIBRARY_ROOTS = ["/usr/lib", "/usr/lib64", "/usr/local/lib", "/lib", "/lib64", "/opt"]


@pytest.fixture(scope="module")
def wheel():
    """The one wheel of dist/ that this interpreter installs."""
    here = set(sys_tags())
    ours = [path for path in ALL_WHEELS if parse_wheel_filename(path.name)[3] & here]
    assert len(ours) == 1, (ours, ALL_WHEELS)
    return ours[0]


@pytest.fixture
def module_of(tmp_path):
    """The module file of a wheel, taken out of it."""

    def extract(any_wheel):
        with zipfile.ZipFile(any_wheel) as archive:
            (name,) = [name for name in archive.namelist() if name.endswith(".so")]
            return pathlib.Path(archive.extract(name, tmp_path))

    return extract


@pytest.fixture(scope="module")
def installed(wheel, make_venv):
    """A new environment with only the wheel in it, installed offline."""
    python = make_venv("wheel-env")
    run([sys.executable, "-m", "pip", "--python", python, "install", "-q", "--no-deps", wheel],
        cwd=python.parent, env=offline_env())
    return python


@pytest.fixture(scope="module")
def module_file(installed):
    return pathlib.Path(check_round_trip(installed))


def test_there_is_a_wheel_of_each_platform():
    assert sorted(platform_of(path)[0] for path in ALL_WHEELS) == sorted(PLATFORMS)


@each_wheel
def test_wheel_is_for_free_threaded_cpython_314_and_an_old_enough_c_library(any_wheel):
    name, version, _build, tags = parse_wheel_filename(any_wheel.name)
    assert (name, str(version)) == ("zedozuzev", VERSION)
    assert {(tag.interpreter, tag.abi) for tag in tags} == {("cp314", "cp314t")}
    family, _libc, claimed = platform_of(any_wheel)
    assert claimed <= PLATFORMS[family][2], any_wheel.name


@each_wheel
def test_auditwheel_finds_the_wheel_consistent_with_its_tag(any_wheel):
    shown = run([pathlib.Path(sys.executable).parent / "auditwheel", "show", any_wheel],
                cwd=any_wheel.parent).stdout
    shown = " ".join(shown.split())
    platform = next(iter(parse_wheel_filename(any_wheel.name)[3])).platform
    assert f'consistent with the following platform tag: "{platform}"' in shown, shown
    assert "libsodium" not in shown


def symbol_versions(module_file):
    """Every version the module's undefined dynamic symbols ask for, as
    (name, (major, minor, ...)) pairs."""
    table = subprocess.run(["objdump", "-T", module_file], capture_output=True, text=True,
                           check=True).stdout
    return {(name, tuple(int(part) for part in number.split(".")))
            for name, number in re.findall(r"\*UND\*\s+\S+\s+\(?([A-Z]+)_([0-9.]+)\)?", table)}


@each_wheel
def test_module_needs_only_its_c_library_and_no_newer_symbols_than_the_tag_says(any_wheel, module_of):
    family, libc, claimed = platform_of(any_wheel)
    module = module_of(any_wheel)
    needed = needed_objects(module)
    assert C_LIBRARY_ITSELF[libc] in needed and needed <= C_LIBRARY_OBJECTS[libc], needed
    versions = symbol_versions(module)
    # The C++ runtime and libgcc are inside the module: nothing of theirs is asked for.
    assert {name for name, _ in versions} <= {"GLIBC"}, versions
    if libc == "gnu":
        newest = max(number for _, number in versions)
        assert newest == GLIBC_NEEDED, newest
        assert newest <= claimed
    else:
        assert not versions  # musl has no symbol versions


@each_wheel
def test_readme_lists_the_wheel(any_wheel):
    installing = (ROOT / "README.md").read_text().split("## Installing")[1].split("\n## ")[0]
    assert f"`{any_wheel.name}`" in installing


@each_wheel
def test_wheel_holds_the_module_the_stub_and_both_licences(any_wheel):
    libc = platform_of(any_wheel)[1]
    with zipfile.ZipFile(any_wheel) as archive:
        names = set(archive.namelist())
        stubs = [archive.read(name) for name in ("zedozuzev.pyi", "zedozuzev-stubs/__init__.pyi")]
        info = f"zedozuzev-{VERSION}.dist-info"
        metadata = email.parser.BytesParser().parsebytes(archive.read(f"{info}/METADATA"))
        ours = archive.read(f"{info}/licenses/LICENSE").decode()
        sodium = archive.read(f"{info}/licenses/licenses/libsodium.txt").decode()

    machine = platform_of(any_wheel)[0].split()[1]
    assert f"zedozuzev.cpython-314t-{machine}-linux-{libc}.so" in names
    # auditwheel grafted nothing: there is no library to carry.
    assert not any(name.startswith("zedozuzev.libs/") for name in names)
    assert stubs == [STUB.read_bytes()] * 2
    assert metadata["Requires-Python"] == ">=3.14"
    assert metadata["License-Expression"] == "MIT AND ISC AND BSD-2-Clause AND CC0-1.0"
    assert sorted(metadata.get_all("License-File")) == ["LICENSE", "licenses/libsodium.txt"]
    assert "Copyright (c) 2026 the zedozuzev developers" in ours
    assert "Frank Denis" in sodium and "License: ISC" in sodium
    # The record names the release linked in and the archive it is built from.
    assert sodium.startswith("libsodium 1.0.20 is linked into")
    assert "pynacl-1.6.2.tar.gz" in sodium
    classifiers = metadata.get_all("Classifier")
    assert "Programming Language :: Python :: Free Threading :: 3 - Stable" in classifiers
    assert "Typing :: Typed" in classifiers
    assert metadata["Description-Content-Type"] == "text/markdown"


def test_installed_module_needs_only_the_c_library(module_file):
    needed = needed_objects(module_file)
    assert "libc.so.6" in needed
    assert needed <= C_LIBRARY_OBJECTS["gnu"], needed


def test_installed_module_exports_only_its_init_function(module_file):
    defined = subprocess.run(["nm", "-D", "--defined-only", module_file], capture_output=True,
                             text=True, check=True).stdout
    assert [line.split()[-1] for line in defined.splitlines() if line.strip()] == ["PyInit_zedozuzev"]


@functools.cache
def system_libsodium():
    """Every libsodium shared object under the library roots, links resolved."""
    found = set()
    for root in LIBRARY_ROOTS:
        for folder, _dirs, files in os.walk(root):
            for name in files:
                if name.startswith("libsodium.so"):
                    path = os.path.realpath(os.path.join(folder, name))
                    if os.path.isfile(path):
                        found.add(path)
    return found


def hidden_libsodium_prefix(tmp_path):
    """A command prefix that runs its command in a private mount namespace in
    which every libsodium shared object of the machine reads as an empty file."""
    if shutil.which("unshare") is None:
        pytest.fail("unshare (util-linux) is needed to hide the system libsodium")
    libraries = sorted(system_libsodium())
    # Debian's libsodium23 is installed for this (tools/install-system-deps):
    # with nothing to hide, the hiding would prove nothing.
    assert libraries, "no system libsodium to hide"
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    mounts = "".join(f'mount --bind "{empty}" "{library}" && ' for library in libraries)
    unshare = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--mount"]
    return [*unshare, "sh", "-c", f'{mounts}exec "$0" "$@"'], libraries


def test_round_trip_with_every_system_libsodium_hidden(installed, tmp_path):
    prefix, libraries = hidden_libsodium_prefix(tmp_path)
    # The hiding itself works: the loader finds nothing usable by that name.
    probe = textwrap.dedent(
        """
        import ctypes, sys
        for name in sys.argv[1:] + ["libsodium.so.23", "libsodium.so"]:
            try:
                ctypes.CDLL(name)
            except OSError:
                continue
            raise SystemExit(f"{name} still loads")
        """
    )
    run([*prefix, installed, "-I", "-c", probe, *libraries], cwd=tmp_path)
    check_round_trip(installed, prefix=prefix)


@pytest.fixture(scope="module")
def with_pynacl(installed):
    wheelhouse = os.environ.get("ZEDOZUZEV_WHEELHOUSE")
    if not wheelhouse:
        pytest.fail("ZEDOZUZEV_WHEELHOUSE is not set: run these tests through make install-test")
    run([sys.executable, "-m", "pip", "--python", installed, "install", "-q", "--find-links",
         wheelhouse, "pynacl"], cwd=installed.parent, env=offline_env())
    return installed


# Both libraries in one process, each imported first in turn: each keeps its
# own libsodium, and a token of ours opens with PyNaCl's XChaCha20-Poly1305
# under the key derived as the format says.
BESIDE_PYNACL = textwrap.dedent(
    """
    import ctypes, hashlib, sys
    if sys.argv[1] == "nacl-first":
        import nacl.bindings as nb
        import zedozuzev
    else:
        import zedozuzev
        import nacl.bindings as nb
    import nacl.secret, nacl.utils
    from base64 import urlsafe_b64decode
    from zedozuzev import Backend, Veilmark

    box = nacl.secret.SecretBox(nacl.utils.random(32))
    assert box.decrypt(box.encrypt(b"pynacl")) == b"pynacl"

    key = 0x0123456789ABCDEF0123456789ABCDEF
    exec(sys.argv[2])
    veilmark = Veilmark(Backend.XCHACHA20_POLY1305, key=key)
    token = veilmark.encrypt(b"beside", purpose="nacl")
    nonce, context, sealed = (urlsafe_b64decode(piece) for piece in token.split("."))
    derived = hashlib.sha256(key.to_bytes(16, "big") + b"xchacha20poly1305").digest()
    opened = nb.crypto_aead_xchacha20poly1305_ietf_decrypt(sealed, context, nonce, derived)
    assert opened == b"beside"
    assert veilmark.decrypt_for(token, "nacl") == b"beside"

    # Our libsodium is not reachable by name from outside the module.
    ours = ctypes.CDLL(zedozuzev.__file__)
    for symbol in ("sodium_init", "crypto_aead_xchacha20poly1305_ietf_encrypt"):
        assert not hasattr(ours, symbol), symbol
    print(sys._is_gil_enabled())
    """
)


@pytest.mark.parametrize("order", ["nacl-first", "ours-first"])
def test_round_trip_beside_pynacl(with_pynacl, order, tmp_path):
    prefix, _ = hidden_libsodium_prefix(tmp_path)
    result = run([*prefix, with_pynacl, "-I", "-c", BESIDE_PYNACL, order, ROUND_TRIP],
                 cwd=tmp_path)
    assert result.stdout.split()[-1] == "False"


def test_round_trip_beside_the_system_libsodium_loaded_globally(installed, tmp_path):
    """The classic clash: a libsodium loaded first with RTLD_GLOBAL would take
    over every sodium_* reference of a module loaded later, if the module had
    any left unresolved or exported."""
    script = textwrap.dedent(
        """
        import ctypes, ctypes.util, os, sys
        path = ctypes.util.find_library("sodium")
        if path is None:
            raise SystemExit("no system libsodium to load")
        system = ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_GLOBAL)
        assert system.sodium_init() >= 0
        exec(sys.argv[1])
        """
    )
    run([installed, "-I", "-c", script, ROUND_TRIP], cwd=tmp_path)


def test_strict_mypy_finds_the_stub_installed_from_the_wheel(installed, monkeypatch):
    monkeypatch.chdir(installed.parent)
    stdout, stderr, status = mypy_api.run(
        ["--strict", "--cache-dir", "/dev/null", "--python-executable", str(installed),
         str(WHOLE_API)]
    )
    assert status == 0, stdout + stderr
