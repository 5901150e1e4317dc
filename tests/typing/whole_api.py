"""Every public name and signature of zedozuzev, as a typed caller uses them.

mypy --strict must accept this file with no error, and `assert_type` pins the
type the stub gives each result. It also runs: the tests execute it.
"""

import os
import secrets
import time
from typing import Final, assert_type

import zedozuzev
from zedozuzev import Backend, Veilmark

assert_type(zedozuzev.__all__, list[str])

BACKENDS: Final = (Backend.AES256_GCM, Backend.XCHACHA20_POLY1305)
assert_type(Backend.AES256_GCM, Backend)
assert_type(int(Backend.XCHACHA20_POLY1305), int)
assert_type(Backend.AES256_GCM == 0, bool)
assert_type(Backend.AES256_GCM != Backend.XCHACHA20_POLY1305, bool)


class Expiry:
    """Any object with __index__ is an expiry."""

    def __init__(self, seconds: int) -> None:
        self.seconds = seconds

    def __index__(self) -> int:
        return self.seconds


def round_trip(veilmark: Veilmark) -> None:
    expires_at = int(time.time()) + 600
    token = veilmark.encrypt(b'{"user": 42}', expires_at, "login")
    assert_type(token, str)
    assert_type(veilmark.decrypt_for(token, "login"), bytes)
    assert veilmark.decrypt_for(token=token, purpose="login") == b'{"user": 42}'

    session = veilmark.encrypt(data=b"cart=3", expires_at=Expiry(expires_at), purpose=None)
    assert_type(veilmark.decrypt(session), bytes)
    assert veilmark.decrypt(token=session) == b"cart=3"
    assert veilmark.encrypt(b"", None) != veilmark.encrypt(b"", expires_at=True)

    try:
        veilmark.decrypt(token)
    except ValueError as error:
        assert str(error) == "token was not minted for the expected purpose"
    else:
        raise AssertionError("a login token opened as a session token")


def main() -> None:
    key: int = secrets.randbits(128)
    os.environ["WHOLE_API_KEY"] = str(key)
    for backend in BACKENDS:
        round_trip(Veilmark(backend, key=key))
        round_trip(Veilmark(backend, key_env="WHOLE_API_KEY"))
        round_trip(Veilmark(backend=backend, key=None, key_env="WHOLE_API_KEY"))
    assert_type(Veilmark(Backend.AES256_GCM, key), Veilmark)


if __name__ == "__main__":
    main()
