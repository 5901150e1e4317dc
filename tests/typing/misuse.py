"""Calls that fail at run time and that mypy --strict must refuse.

Each line that mypy has to reject ends in a comment "E: <error code>"; the
test compares mypy's report with exactly these lines and codes.
"""

from collections.abc import Hashable

from zedozuzev import Backend, Veilmark

veilmark = Veilmark(Backend.XCHACHA20_POLY1305, key=7)
token = veilmark.encrypt(b"data")

Veilmark(0, key=7)  # E: arg-type
Veilmark("AES256_GCM", key=7)  # E: arg-type
Veilmark(Backend.AES256_GCM, key="7")  # E: arg-type
Veilmark(Backend.AES256_GCM, key_env=b"KEY")  # E: arg-type
Veilmark(Backend.AES256_GCM, keyenv="KEY")  # E: call-arg
Veilmark()  # E: call-arg
veilmark.encrypt("data")  # E: arg-type
veilmark.encrypt(bytearray(b"data"))  # E: arg-type
veilmark.encrypt(memoryview(b"data"))  # E: arg-type
veilmark.encrypt(b"data", expires_at=1.5)  # E: arg-type
veilmark.encrypt(b"data", expires_at="1900000000")  # E: arg-type
veilmark.encrypt(b"data", purpose=b"login")  # E: arg-type
veilmark.encrypt(b"data", ttl=60)  # E: call-arg
veilmark.encrypt(b"data", 1, "login", 4)  # E: call-arg
veilmark.decrypt(token.encode())  # E: arg-type
veilmark.decrypt(token, "login")  # E: call-arg
veilmark.decrypt_for(token)  # E: call-arg
veilmark.decrypt_for(token, purpose=None)  # E: arg-type
text: str = veilmark.decrypt(token)  # E: assignment
raw: bytes = veilmark.encrypt(b"data")  # E: assignment
Backend.AES256_GCM < Backend.XCHACHA20_POLY1305  # E: operator
members: Hashable = Backend.AES256_GCM  # E: assignment
Backend.CHACHA20  # E: attr-defined


class Session(Veilmark):  # E: misc
    pass
