"""Mint a token and open it again, as a web application would for a session."""

import os
import secrets
import time

from zedozuzev import Backend, Veilmark

# A real deployment generates the key once, keeps it secret, and gives every
# process the same value (README, Quickstart); without one, a fresh key is put
# into the environment for this run.
os.environ.setdefault("APP_TOKEN_KEY", str(secrets.randbits(128)))
veilmark = Veilmark(Backend.XCHACHA20_POLY1305, key_env="APP_TOKEN_KEY")

expires_at = int(time.time()) + 3600
token = veilmark.encrypt(b'{"user": 42}', expires_at=expires_at, purpose="login")
print(f"minted a {len(token)}-character token for purpose 'login':")
print(f"  {token}")

data = veilmark.decrypt_for(token, "login")
print(f"opened it for purpose 'login': {data!r}")

try:
    veilmark.decrypt(token)
except ValueError as error:
    print(f"opening it as a 'session' token is refused: {error}")

tampered = token[:-5] + ("A" if token[-5] != "A" else "B") + token[-4:]
try:
    veilmark.decrypt_for(tampered, "login")
except ValueError as error:
    print(f"a token with one character changed is refused: {error}")
