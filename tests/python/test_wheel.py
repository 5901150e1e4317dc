"""`pip wheel .` gives a cp314t wheel with the stub and the metadata, and that
wheel installs into a fresh environment where it imports and round-trips."""

import email.parser
import pathlib
import subprocess
import sys
import textwrap
import zipfile

import pytest
from mypy import api as mypy_api
from packaging.utils import parse_wheel_filename

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "zedozuzev.pyi"
WHOLE_API = ROOT / "tests" / "typing" / "whole_api.py"


def run(command, cwd, timeout=600):
    result = subprocess.run(
        [str(part) for part in command],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert result.returncode == 0, f"{command}\n{result.stdout}\n{result.stderr}"
    return result


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """Builds the wheel once, from the source tree, without touching the network."""
    dist = tmp_path_factory.mktemp("dist")
    run(
        [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-q",
         ".", "-w", dist],
        cwd=ROOT,
    )
    wheels = list(dist.glob("*.whl"))
    assert len(wheels) == 1, wheels
    return wheels[0]


@pytest.fixture(scope="module")
def fresh_python(wheel, tmp_path_factory):
    """A new virtual environment from the same free-threaded interpreter, with
    only the wheel installed in it, offline."""
    env = tmp_path_factory.mktemp("env") / "venv"
    run([sys._base_executable, "-m", "venv", "--without-pip", env], cwd=env.parent)
    python = env / "bin" / "python"
    run(
        [sys.executable, "-m", "pip", "--python", python, "install", "-q", "--no-index",
         "--no-deps", wheel],
        cwd=env.parent,
    )
    return python


def test_wheel_is_tagged_for_free_threaded_cpython_314(wheel):
    name, version, _build, tags = parse_wheel_filename(wheel.name)
    assert (name, str(version)) == ("zedozuzev", "3.0.0")
    assert {(tag.interpreter, tag.abi) for tag in tags} == {("cp314", "cp314t")}
    assert all(tag.platform.startswith(("linux", "manylinux")) for tag in tags)


def test_wheel_holds_the_module_the_stub_and_the_metadata(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        stubs = [archive.read(name) for name in ("zedozuzev.pyi", "zedozuzev-stubs/__init__.pyi")]
        metadata = email.parser.BytesParser().parsebytes(
            archive.read("zedozuzev-3.0.0.dist-info/METADATA")
        )
        license_text = archive.read("zedozuzev-3.0.0.dist-info/licenses/LICENSE").decode()

    assert "zedozuzev.cpython-314t-x86_64-linux-gnu.so" in names
    assert stubs == [STUB.read_bytes()] * 2
    assert metadata["Requires-Python"] == ">=3.14"
    assert metadata["License-Expression"] == "MIT"
    assert "Copyright (c) 2026 the zedozuzev developers" in license_text
    classifiers = metadata.get_all("Classifier")
    assert "Programming Language :: Python :: Free Threading :: 3 - Stable" in classifiers
    assert "Typing :: Typed" in classifiers
    assert metadata["Description-Content-Type"] == "text/markdown"
    assert "libsodium" in metadata.get_payload()


def test_installed_wheel_imports_and_round_trips(fresh_python):
    script = textwrap.dedent(
        """
        import sys
        import zedozuzev
        from zedozuzev import Backend, Veilmark

        print(zedozuzev.__file__)
        print(sys._is_gil_enabled())
        for backend in (Backend.AES256_GCM, Backend.XCHACHA20_POLY1305):
            veilmark = Veilmark(backend, key=2**128 - 1)
            token = veilmark.encrypt(b"wheel", expires_at=2**63, purpose="install")
            assert veilmark.decrypt_for(token, "install") == b"wheel"
        print("round trip")
        """
    )
    # -I: nothing from the source tree or PYTHONPATH can stand in for the wheel.
    result = run([fresh_python, "-I", "-c", script], cwd=fresh_python.parent)
    module_file, gil_enabled, done = result.stdout.splitlines()
    assert pathlib.Path(module_file).is_relative_to(fresh_python.parent.parent)
    assert gil_enabled == "False"
    assert done == "round trip"


def test_strict_mypy_finds_the_stub_installed_from_the_wheel(fresh_python, monkeypatch):
    monkeypatch.chdir(fresh_python.parent)
    stdout, stderr, status = mypy_api.run(
        ["--strict", "--cache-dir", "/dev/null", "--python-executable", str(fresh_python),
         str(WHOLE_API)]
    )
    assert status == 0, stdout + stderr
