"""Many threads on one shared Veilmark, and concurrent first creation of the types."""

import subprocess
import sys
import textwrap
import threading

import pytest

from zedozuzev import Backend, Veilmark

THREADS = 8
ROUNDS = 200


def run_in_threads(work, threads=THREADS):
    """Starts every thread at once on a barrier and re-raises the first failure."""
    barrier = threading.Barrier(threads)
    failures = []

    def body(index):
        try:
            barrier.wait()
            work(index)
        except BaseException as error:  # noqa: BLE001 - reported to the main thread
            failures.append(error)

    workers = [threading.Thread(target=body, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    if failures:
        raise failures[0]


@pytest.mark.parametrize("backend", [Backend.AES256_GCM, Backend.XCHACHA20_POLY1305])
def test_shared_engine_mints_and_opens_from_many_threads(backend):
    engine = Veilmark(backend, key=0x0123456789ABCDEF0123456789ABCDEF)
    tokens = [[] for _ in range(THREADS)]

    def work(index):
        for round_ in range(ROUNDS):
            data = f"thread {index} round {round_} ".encode() * (round_ % 7)
            purpose = f"p{index}"
            token = engine.encrypt(data, purpose=purpose)
            assert engine.decrypt_for(token, purpose) == data
            tokens[index].append(token)

    run_in_threads(work)
    every = [token for per_thread in tokens for token in per_thread]
    assert len(set(every)) == THREADS * ROUNDS


def test_errors_raised_concurrently_are_exact():
    engine = Veilmark(Backend.XCHACHA20_POLY1305, key=1)
    good = engine.encrypt(b"x", purpose="a")
    cases = [
        (lambda: engine.decrypt(good), ValueError, "token was not minted for the expected purpose"),
        (lambda: engine.decrypt("a.b"), ValueError, "invalid token"),
        (lambda: engine.decrypt(good[:-4] + "!!!!"), ValueError, "base64 is invalid"),
        (lambda: engine.encrypt(b"x", expires_at=0), ValueError,
         "expires_at must be greater than zero \u2014 pass None for no expiry"),
        (lambda: engine.encrypt("x"), TypeError, "'str' object is not an instance of 'bytes'"),
    ]

    def work(index):
        for round_ in range(ROUNDS):
            call, kind, text = cases[(index + round_) % len(cases)]
            with pytest.raises(kind) as caught:
                call()
            assert str(caught.value) == text

    run_in_threads(work)


def test_constructions_race_with_use():
    def work(index):
        for round_ in range(50):
            backend = (Backend.AES256_GCM, Backend.XCHACHA20_POLY1305)[(index + round_) % 2]
            engine = Veilmark(backend, key=index * 1000 + round_)
            assert engine.decrypt(engine.encrypt(b"ok")) == b"ok"

    run_in_threads(work)


def test_concurrent_first_creation_of_types_and_members():
    # Fresh interpreter: every thread executes the module definition on its own
    # module object at once, so the types and the members are first demanded
    # concurrently.
    code = textwrap.dedent(
        f"""
        import importlib.util, threading
        spec = importlib.util.find_spec("zedozuzev")
        barrier = threading.Barrier({THREADS})
        modules = [None] * {THREADS}

        def load(index):
            module = importlib.util.module_from_spec(spec)
            barrier.wait()
            spec.loader.exec_module(module)
            modules[index] = module

        threads = [threading.Thread(target=load, args=(i,)) for i in range({THREADS})]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        first = modules[0]
        for module in modules:
            assert module.Veilmark is first.Veilmark
            assert module.Backend is first.Backend
            assert module.Backend.AES256_GCM is first.Backend.AES256_GCM
            assert module.Backend.XCHACHA20_POLY1305 is first.Backend.XCHACHA20_POLY1305
            assert module.__all__ == ["Veilmark", "Backend"]
        print(int(first.Backend.XCHACHA20_POLY1305))
        """
    )
    for _ in range(5):
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "1"
