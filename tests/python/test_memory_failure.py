"""Allocation failures injected at every point of import, construction,
encrypt and decrypt_for.

Each scenario runs in a child interpreter, so that a crash or a hang is a
failed case rather than a dead test run. The child fails the Nth allocation
for N = 1, 2, ... until the operation needs fewer than N allocations, in two
sweeps: the interpreter's allocators (``_testcapi.set_nomemory``), which the
module's Python objects come from, and operator new (a preloaded shim), which
the module's C++ code uses. At every point the operation either
succeeds or raises the error its contract names for a memory failure, and
afterwards the same objects still mint and open tokens.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("_testcapi")

import zedozuzev  # noqa: E402  (after the skip: the sweep needs _testcapi)

# A child that hangs (a lock left held) is killed after this long.
CHILD_TIMEOUT = 600

# operator new and delete for the children of the C++ sweep: the Nth
# operator new of the process (counted from fail_new_at) throws
# std::bad_alloc. Only the module's C++ code calls operator new.
NEW_FAILURE_SHIM = textwrap.dedent(
    """
    #include <atomic>
    #include <cstddef>
    #include <cstdlib>
    #include <new>

    namespace {
    std::atomic<long> calls{0};
    std::atomic<long> fail_at{0};

    void* allocate(std::size_t size, std::size_t alignment) {
        if (++calls == fail_at.load()) throw std::bad_alloc();
        void* p = alignment > alignof(std::max_align_t)
                      ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                      : std::malloc(size == 0 ? 1 : size);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
    }  // namespace

    extern "C" void fail_new_at(long n) { calls = 0; fail_at = n; }
    extern "C" long new_calls() { return calls.load(); }

    void* operator new(std::size_t n) { return allocate(n, 0); }
    void* operator new[](std::size_t n) { return allocate(n, 0); }
    void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
    void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
    void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
        try { return allocate(n, 0); } catch (...) { return nullptr; }
    }
    void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
        try { return allocate(n, 0); } catch (...) { return nullptr; }
    }
    void operator delete(void* p) noexcept { std::free(p); }
    void operator delete[](void* p) noexcept { std::free(p); }
    void operator delete(void* p, std::size_t) noexcept { std::free(p); }
    void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
    void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
    void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
    void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
    void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
    """
)

# The child's shared part: the two ways of failing an allocation, and the
# classification of an outcome once the failure is switched off again.
PRELUDE = textwrap.dedent(
    """
    import ctypes, json, os, sys, _testcapi

    KEY = 0x0123456789ABCDEF_FEDCBA9876543210

    def classify(error):
        if error is None:
            return "ok"
        if isinstance(error, MemoryError):
            return "MemoryError"
        # Part of a class attribute step: RuntimeError caused by the failure.
        if (isinstance(error, RuntimeError) and isinstance(error.__cause__, MemoryError)
                and str(error).startswith("An error occurred while initializing")):
            return "RuntimeError from MemoryError"
        # The interpreter could not make a result object or append to __all__.
        if type(error).__name__ == "InternalFailure" and not isinstance(error, Exception):
            return "InternalFailure: " + str(error)
        return "unexpected " + type(error).__name__ + ": " + str(error)

    class InterpreterAllocator:
        # The interpreter's allocators, through _testcapi.set_nomemory.
        def run(self, operation, n, only=True):
            _testcapi.set_nomemory(n - 1, n if only else 0)
            try:
                operation()
                error = None
            except BaseException as caught:
                error = caught
            finally:
                _testcapi.remove_mem_hooks()
            return classify(error)

        def attempt(self, operation, n):
            # Reached: the operation needs an Nth allocation. A success with
            # the Nth failing and every later one failing too says it does not.
            outcome = self.run(operation, n)
            return outcome, outcome != "ok" or self.run(operation, n, only=False) != "ok"

    class CxxAllocator:
        # operator new, through the preloaded shim.
        def __init__(self):
            self.shim = ctypes.CDLL(os.environ["ZEDOZUZEV_NEW_SHIM"])

        def attempt(self, operation, n):
            self.shim.fail_new_at(n)
            try:
                operation()
                error = None
            except BaseException as caught:
                error = caught
            calls = self.shim.new_calls()
            self.shim.fail_new_at(0)
            return classify(error), calls >= n

    def injector(name):
        return InterpreterAllocator() if name == "interpreter" else CxxAllocator()

    def sweep(allocator, operation, check):
        # Outcome counts; "ok" at a point that was reached is a failure the
        # operation absorbed (the interpreter retried or did without).
        outcomes = {}
        points = 0
        n = 1
        while True:
            outcome, reached = allocator.attempt(operation, n)
            check()
            if not reached:
                break
            points += 1
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            n += 1
        return points, outcomes
    """
)

IMPORT_CHILD = PRELUDE + textwrap.dedent(
    """
    allocator, n = injector(sys.argv[1]), int(sys.argv[2])

    def first_import():
        import zedozuzev

    outcome, reached = allocator.attempt(first_import, n)
    # Nothing of a failed import is left held: the next one completes (a lock
    # left set would hang here) and gives a working module.
    sys.modules.pop("zedozuzev", None)
    import zedozuzev
    assert zedozuzev.__all__[-2:] == ["Veilmark", "Backend"], zedozuzev.__all__
    assert int(zedozuzev.Backend.XCHACHA20_POLY1305) == 1
    for backend in (zedozuzev.Backend.AES256_GCM, zedozuzev.Backend.XCHACHA20_POLY1305):
        engine = zedozuzev.Veilmark(backend, key=KEY)
        assert engine.decrypt(engine.encrypt(b"after")) == b"after"
    print(json.dumps([outcome, reached]))
    """
)

OPERATION_CHILD = PRELUDE + textwrap.dedent(
    """
    from zedozuzev import Backend, Veilmark

    allocator, scenario = injector(sys.argv[1]), sys.argv[2]
    backend = (Backend.AES256_GCM, Backend.XCHACHA20_POLY1305)[int(sys.argv[3])]
    os.environ["ZEDOZUZEV_SWEEP_KEY"] = str(KEY)
    engine = Veilmark(backend, key=KEY)
    token = engine.encrypt(b"sealed before", 4_000_000_000, "sweep")
    data = "d\u00e9j\u00e0 vu ".encode() * 20

    def check():
        # The same objects keep working after every injected failure.
        assert engine.decrypt_for(token, "sweep") == b"sealed before"
        fresh = engine.encrypt(data, purpose="after")
        assert engine.decrypt_for(fresh, "after") == data
        again = Veilmark(backend, key_env="ZEDOZUZEV_SWEEP_KEY")
        assert again.decrypt_for(fresh, "after") == data

    operations = {
        "construct_key": lambda: Veilmark(backend, key=KEY),
        "construct_key_env": lambda: Veilmark(backend, key_env="ZEDOZUZEV_SWEEP_KEY"),
        "encrypt": lambda: engine.encrypt(data, 4_000_000_000, "sweep"),
        "decrypt_for": lambda: engine.decrypt_for(token, "sweep"),
    }
    points, outcomes = sweep(allocator, operations[scenario], check)
    print(json.dumps({"points": points, "outcomes": outcomes}))
    """
)

ALLOCATORS = ["interpreter", "operator_new"]


@pytest.fixture(scope="module")
def new_failure_shim(tmp_path_factory):
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler for the operator new shim")
    directory = tmp_path_factory.mktemp("new_shim")
    source = directory / "new_failure_shim.cpp"
    source.write_text(NEW_FAILURE_SHIM)
    library = directory / "new_failure_shim.so"
    subprocess.run([compiler, "-std=c++20", "-O1", "-fPIC", "-shared", str(source), "-o", str(library)],
                   check=True)
    return library


def runtime_is_linked_in():
    """True when the module carries its own C++ runtime (the released build):
    its operator new is then bound inside it, out of a preloaded shim's reach.
    The sanitizer builds link the runtime dynamically, and make asan-pytest
    runs the operator new sweep there."""
    dynamic = subprocess.run(["readelf", "-d", "-W", zedozuzev.__file__], capture_output=True,
                             text=True, check=True).stdout
    return "libstdc++" not in dynamic


def child_environment(allocator, shim):
    if allocator == "operator_new" and runtime_is_linked_in():
        pytest.skip("the C++ runtime is linked into this module; make asan-pytest sweeps operator new")
    environment = dict(os.environ)
    if allocator == "operator_new":
        # The shim goes first so that its operator new is the one bound; under
        # the AddressSanitizer run the sanitizer's runtime then comes second,
        # which it accepts when told not to insist on being first.
        environment["LD_PRELOAD"] = " ".join(filter(None, [str(shim), environment.get("LD_PRELOAD")]))
        environment["ZEDOZUZEV_NEW_SHIM"] = str(shim)
        if "libasan" in environment["LD_PRELOAD"]:
            environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return environment


def run_child(script, allocator, shim, *args):
    result = subprocess.run(
        [sys.executable, "-c", script, allocator, *map(str, args)],
        capture_output=True, text=True, timeout=CHILD_TIMEOUT, env=child_environment(allocator, shim),
    )
    assert result.returncode == 0, (allocator, args, result.returncode, result.stderr[-4000:])
    return json.loads(result.stdout.strip().splitlines()[-1])


def assert_expected(outcomes):
    unexpected = [outcome for outcome in outcomes if outcome.startswith("unexpected")]
    assert not unexpected, outcomes


@pytest.mark.parametrize("allocator", ALLOCATORS)
def test_import_under_allocation_failure(allocator, new_failure_shim, record_property):
    outcomes = {}
    points = 0
    while True:
        outcome, reached = run_child(IMPORT_CHILD, allocator, new_failure_shim, points + 1)
        if not reached:
            break
        points += 1
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    assert_expected(outcomes)
    # At least the types were built under the failure.
    assert points >= 3, outcomes
    record_property("failure_points", points)
    print(f"import zedozuzev, {allocator}: {points} failure points, outcomes {outcomes}")


@pytest.mark.parametrize("backend", [0, 1], ids=["aes256gcm", "xchacha20poly1305"])
@pytest.mark.parametrize("scenario", ["construct_key", "construct_key_env", "encrypt", "decrypt_for"])
@pytest.mark.parametrize("allocator", ALLOCATORS)
def test_operation_under_allocation_failure(allocator, scenario, backend, new_failure_shim, record_property):
    report = run_child(OPERATION_CHILD, allocator, new_failure_shim, scenario, backend)
    assert_expected(report["outcomes"])
    record_property("failure_points", report["points"])
    print(f"{scenario} {backend}, {allocator}: {report['points']} failure points, outcomes {report['outcomes']}")
