"""Python bindings for veilmark 3.0: AES-256-GCM and XChaCha20-Poly1305.

Encrypt UTF-8 bytes with Veilmark and an explicit Backend. Version 3.0
retains 2.x token compatibility; use expires_at=None for no expiry.
"""

from typing import ClassVar, Self, SupportsIndex, final

__all__ = ["Veilmark", "Backend"]

@final
class Backend:
    """Which standard AEAD construction to use. There is no "auto" option —
    a token minted under one backend can't be read by the other, so pick
    one explicitly and keep it consistent across every process that needs
    to read the same tokens.

    The two members are the only instances: Backend() raises TypeError.
    Members compare equal to themselves and to their numbers (0 and 1),
    convert with int(), and are unhashable.
    """

    AES256_GCM: ClassVar[Backend]
    """AES-256-GCM with a random 96-bit nonce per token (member number 0)."""

    XCHACHA20_POLY1305: ClassVar[Backend]
    """XChaCha20-Poly1305 with a random 192-bit nonce per token (member number 1)."""

    __hash__: ClassVar[None]  # type: ignore[assignment]

    def __int__(self) -> int:
        """The member number: 0 for AES256_GCM, 1 for XCHACHA20_POLY1305."""

    def __eq__(self, other: object, /) -> bool:
        """True for the same member or its member number."""

    def __ne__(self, other: object, /) -> bool:
        """The negation of ==."""

@final
class Veilmark:
    """Encrypts UTF-8 bytes using the selected AEAD backend.

    Pass exactly one of key (a random 128-bit integer) or key_env
    (the name of an environment variable containing a decimal key).
    Reuse the same key and backend across processes that share tokens.
    Invalid key configuration raises ValueError; a direct key above
    2**128 - 1 raises OverflowError. A negative direct key raises ValueError
    or OverflowError depending on the Python interpreter.

    Version 3.0 reads 2.x tokens, but rejects expires_at=0 on encryption.
    """

    def __new__(
        cls, backend: Backend, key: int | None = None, key_env: str | None = None
    ) -> Self:
        """Builds an engine from the backend and exactly one of key or key_env.

        key_env is read once, here; later changes to the variable have no
        effect. Raises ValueError "the key or key_env must be passed",
        "key and key_env were both provided — pass exactly one" or
        "the value of key_env is invalid".
        """

    def encrypt(
        self,
        data: bytes,
        expires_at: SupportsIndex | None = None,
        purpose: str | None = None,
    ) -> str:
        """Encrypts up to 16,384 UTF-8 bytes and returns a str token.

        expires_at must be None (no expiry) or a positive Unix timestamp
        in seconds; zero raises ValueError. An explicit purpose must contain
        1 to 255 UTF-8 bytes; None uses "session".

        Encryption errors, including unavailable operating system
        randomness, are reported as ValueError. An expiry outside the
        unsigned 64-bit integer range raises OverflowError.
        """

    def decrypt(self, token: str) -> bytes:
        """Decrypts a str token for the default purpose ("session") to bytes.

        Raises ValueError for malformed, oversized, tampered, expired,
        wrong-key, wrong-backend, or wrong-purpose tokens. Authenticity is
        verified before purpose and expiry. Use decrypt_for for another purpose.
        """

    def decrypt_for(self, token: str, purpose: str) -> bytes:
        """Decrypts a str token to bytes, requiring an exact purpose match.

        purpose is a required str and can also be "session". Token errors
        raise ValueError, as with decrypt; authenticity is checked before
        purpose and expiry.
        """
