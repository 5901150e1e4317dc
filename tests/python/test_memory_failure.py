"""Allocation failures injected at every point of import, construction,
encrypt and decrypt_for.

Each scenario runs in a child interpreter, so that a crash or a hang is a
failed case rather than a dead test run. The child fails the Nth allocation
through the interpreter's allocators (``_testcapi.set_nomemory(N - 1, N)``)
for N = 1, 2, ... and stops once the operation needs fewer than N
allocations (it then succeeds with every allocation from the Nth on
failing). At every point the operation either
succeeds or raises the error its contract names for a memory failure, and
afterwards the same objects still mint and open tokens.
"""

import json
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("_testcapi")

# A child that hangs (a lock left held) is killed after this long.
CHILD_TIMEOUT = 600

# The child's shared part: classify an outcome once the hooks are off again.
PRELUDE = textwrap.dedent(
    """
    import json, os, sys, _testcapi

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

    def attempt(operation, start, stop):
        _testcapi.set_nomemory(start, stop)
        try:
            operation()
            error = None
        except BaseException as caught:
            error = caught
        finally:
            _testcapi.remove_mem_hooks()
        return classify(error)

    def sweep(operation, check):
        # outcome counts; 'ok' at an N below the end is a failure the
        # operation absorbed (the interpreter retried or did without).
        outcomes = {}
        points = 0
        n = 1
        while True:
            outcome = attempt(operation, n - 1, n)
            check()
            if outcome == "ok" and attempt(operation, n - 1, 0) == "ok":
                check()
                break
            check()
            points += 1
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            n += 1
        return points, outcomes
    """
)

IMPORT_CHILD = PRELUDE + textwrap.dedent(
    """
    start, stop = int(sys.argv[1]), int(sys.argv[2])
    _testcapi.set_nomemory(start, stop)
    try:
        import zedozuzev
        error = None
    except BaseException as caught:
        error = caught
    finally:
        _testcapi.remove_mem_hooks()
    outcome = classify(error)
    # Nothing of the failed import is left held: the next one completes (a
    # lock left set would hang here) and gives a working module.
    sys.modules.pop("zedozuzev", None)
    import zedozuzev
    assert zedozuzev.__all__[-2:] == ["Veilmark", "Backend"], zedozuzev.__all__
    assert int(zedozuzev.Backend.XCHACHA20_POLY1305) == 1
    for backend in (zedozuzev.Backend.AES256_GCM, zedozuzev.Backend.XCHACHA20_POLY1305):
        engine = zedozuzev.Veilmark(backend, key=KEY)
        assert engine.decrypt(engine.encrypt(b"after")) == b"after"
    print(json.dumps(outcome))
    """
)

OPERATION_CHILD = PRELUDE + textwrap.dedent(
    """
    from zedozuzev import Backend, Veilmark

    scenario, backend_number = sys.argv[1], int(sys.argv[2])
    backend = (Backend.AES256_GCM, Backend.XCHACHA20_POLY1305)[backend_number]
    os.environ["ZEDOZUZEV_SWEEP_KEY"] = str(KEY)
    engine = Veilmark(backend, key=KEY)
    token = engine.encrypt(b"sealed before", 4_000_000_000, "sweep")
    data = "d\\u00e9j\\u00e0 vu ".encode() * 20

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
    points, outcomes = sweep(operations[scenario], check)
    print(json.dumps({"points": points, "outcomes": outcomes}))
    """
)


def run_child(script, *args):
    result = subprocess.run(
        [sys.executable, "-c", script, *map(str, args)],
        capture_output=True, text=True, timeout=CHILD_TIMEOUT,
    )
    assert result.returncode == 0, (args, result.returncode, result.stderr[-4000:])
    return json.loads(result.stdout.strip().splitlines()[-1])


def assert_expected(outcomes):
    unexpected = [outcome for outcome in outcomes if outcome.startswith("unexpected")]
    assert not unexpected, outcomes


def test_import_under_allocation_failure(record_property):
    outcomes = {}
    points = 0
    n = 1
    while True:
        outcome = run_child(IMPORT_CHILD, n - 1, n)
        if outcome == "ok" and run_child(IMPORT_CHILD, n - 1, 0) == "ok":
            break
        points += 1
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        n += 1
    assert_expected(outcomes)
    # At least the module object and the two types were reached.
    assert points > 10, outcomes
    record_property("failure_points", points)
    print(f"import zedozuzev: {points} failure points, outcomes {outcomes}")


@pytest.mark.parametrize("backend", [0, 1], ids=["aes256gcm", "xchacha20poly1305"])
@pytest.mark.parametrize("scenario", ["construct_key", "construct_key_env", "encrypt", "decrypt_for"])
def test_operation_under_allocation_failure(scenario, backend, record_property):
    report = run_child(OPERATION_CHILD, scenario, backend)
    assert_expected(report["outcomes"])
    assert report["points"] >= 1, report
    record_property("failure_points", report["points"])
    print(f"{scenario} {backend}: {report['points']} failure points, outcomes {report['outcomes']}")
