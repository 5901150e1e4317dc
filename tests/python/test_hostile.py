"""Hostile input end to end: tokens and arguments built to break the parser or
the argument conversions. Each gives its exact exception, and the engine goes
on working afterwards: it still opens what it minted before and mints anew."""

import pytest

from conftest import (
    DATA_MODIFIED,
    INVALID_BASE64,
    INVALID_TOKEN,
    KEY,
    PURPOSE_MISMATCH,
    assert_raises_plain,
    assert_raises_with_note,
    assert_value_error,
    b64decode,
    interpreter_error,
    segments,
)
from zedozuzev import Backend, Veilmark

DATA = b"hostile data, twelve+"


@pytest.fixture
def minted(engine):
    """A token minted before the hostile call, with the data it holds."""
    return engine.encrypt(DATA)


def assert_usable(engine, minted):
    assert engine.decrypt(minted) == DATA
    assert engine.decrypt_for(engine.encrypt(b"after", purpose="p"), "p") == b"after"


def replace_segment(token, index, change):
    parts = segments(token)
    parts[index] = change(parts[index])
    return ".".join(parts)


# ---------------------------------------------------------------------------
# Hostile tokens

HOSTILE_TOKENS = {
    "empty": (lambda t: "", INVALID_TOKEN),
    "huge": (lambda t: "A" * 10_000_000, INVALID_TOKEN),
    "huge-well-formed": (lambda t: t + "A" * (1 << 20), INVALID_TOKEN),
    "one-dot": (lambda t: ".", INVALID_TOKEN),
    "two-dots": (lambda t: "..", INVALID_TOKEN),  # three empty pieces: a 0-byte nonce
    "three-dots": (lambda t: "...", INVALID_BASE64),
    "only-dots": (lambda t: "." * 1000, INVALID_BASE64),
    "only-dots-over-limit": (lambda t: "." * 40_000, INVALID_TOKEN),
    "non-ascii": (lambda t: "\u00e9.\u00e9\u00e9.\u00e9\u00e9", INVALID_BASE64),
    "fullwidth-letter": (lambda t: "\uff21" + t[1:], INVALID_BASE64),
    "emoji-appended": (lambda t: t + "\U0001f600", INVALID_BASE64),
    # 4-byte characters: within the limit by count, not by bytes.
    "emoji-at-limit": (lambda t: ".." + "\U0001f600" * 8191, INVALID_BASE64),
    "emoji-over-limit": (lambda t: ".." + "\U0001f600" * 8192, INVALID_TOKEN),
    "nul": (lambda t: "\x00", INVALID_TOKEN),
    "nul-pieces": (lambda t: "\x00.\x00.\x00", INVALID_BASE64),
    "nul-group": (lambda t: "\x00\x00\x00\x00." + t.split(".", 1)[1], INVALID_BASE64),
    "nul-after-token": (lambda t: t + "\x00", INVALID_BASE64),
    "nul-for-padding": (lambda t: t.replace("=", "\x00"), INVALID_BASE64),
}


@pytest.mark.parametrize(("make", "message"), HOSTILE_TOKENS.values(), ids=HOSTILE_TOKENS.keys())
def test_hostile_token(engine, minted, make, message):
    hostile = make(minted)
    with assert_value_error(message):
        engine.decrypt(hostile)
    with assert_value_error(message):
        engine.decrypt_for(hostile, "")
    assert_usable(engine, minted)


# One character more or less anywhere in a segment breaks its length.
ONE_CHARACTER = {
    "drop-last": lambda s: s[:-1],
    "drop-first": lambda s: s[1:],
    "append": lambda s: s + "A",
    "prepend": lambda s: "A" + s,
}


@pytest.mark.parametrize("index", [0, 1, 2], ids=["nonce", "context", "ciphertext"])
@pytest.mark.parametrize("change", ONE_CHARACTER.values(), ids=ONE_CHARACTER.keys())
def test_segment_one_character_shorter_or_longer(engine, minted, index, change):
    with assert_value_error(INVALID_BASE64):
        engine.decrypt(replace_segment(minted, index, change))
    assert_usable(engine, minted)


# A whole group more or less still decodes: the nonce then has the wrong
# length, and any other segment fails authentication.
@pytest.mark.parametrize(
    ("index", "message"),
    [(0, INVALID_TOKEN), (1, DATA_MODIFIED), (2, DATA_MODIFIED)],
    ids=["nonce", "context", "ciphertext"],
)
@pytest.mark.parametrize(
    "change", [lambda s: s[4:], lambda s: "AAAA" + s, lambda s: "____" + s], ids=["drop", "zeros", "ones"]
)
def test_segment_one_group_shorter_or_longer(engine, minted, index, message, change):
    assert not segments(minted)[0].endswith("=")  # nonces need no padding
    with assert_value_error(message):
        engine.decrypt(replace_segment(minted, index, change))
    assert_usable(engine, minted)


@pytest.mark.parametrize(
    "make",
    [
        lambda t: "\ud800",
        lambda t: t + "\udfff",
        lambda t: t[:20] + "\udc00\ud800" + t[20:],  # halves of a pair, in the wrong order
        lambda t: "\ud83d" * 40_000,  # over the limit, but never encoded that far
    ],
    ids=["alone", "appended", "reversed-pair", "huge"],
)
def test_lone_surrogates_in_token(engine, minted, make):
    hostile = make(minted)
    expected = str(interpreter_error(str.encode, hostile, "utf-8"))
    with assert_raises_with_note(UnicodeEncodeError, expected, "while processing 'token'"):
        engine.decrypt(hostile)
    assert_usable(engine, minted)


def test_nul_bytes_are_data_not_terminators(engine):
    data = b"\x00" * 7 + b"after nul\x00"
    token = engine.encrypt(data, purpose="a\x00b")
    assert engine.decrypt_for(token, "a\x00b") == data
    for cut in ("a", "a\x00", "a\x00b\x00"):
        with assert_value_error(PURPOSE_MISMATCH):
            engine.decrypt_for(token, cut)


# ---------------------------------------------------------------------------
# Hostile arguments


class OddBytes(bytes):
    """Every way of looking at it lies, except its contents."""

    def __len__(self):
        return 0

    def __bytes__(self):
        return b"lie"

    def __buffer__(self, flags):
        return memoryview(b"lie")

    def __eq__(self, other):
        return False

    __hash__ = bytes.__hash__


class OddStr(str):
    def __str__(self):
        return "lie"

    def encode(self, *args, **kwargs):
        return b"lie"

    def __len__(self):
        return 0

    def __eq__(self, other):
        return False

    __hash__ = str.__hash__


class OddInt(int):
    """An int whose __index__ and __int__ disagree with its value."""

    def __index__(self):
        return 7

    def __int__(self):
        return 8


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RaisingIndex:
    def __index__(self):
        raise LookupError("no index today")


def expiry_of(token):
    return int.from_bytes(b64decode(segments(token)[1])[1:9], "big")


def test_subclasses_are_read_by_their_contents(engine):
    token = engine.encrypt(OddBytes(b"real"), expires_at=OddInt(4_000_000_000), purpose=OddStr("p"))
    assert expiry_of(token) == 4_000_000_000  # the int's value, not __index__ or __int__
    assert engine.decrypt_for(OddStr(token), OddStr("p")) == b"real"
    with assert_value_error(PURPOSE_MISMATCH):
        engine.decrypt(OddStr(token))


def test_key_from_index_objects(backend):
    plain = Veilmark(backend, key=KEY)
    for key in (OddInt(KEY), Index(KEY)):
        # OddInt is an int: its value is the key, whatever __index__ says.
        assert plain.decrypt(Veilmark(backend, key=key).encrypt(b"k")) == b"k"


@pytest.mark.parametrize(
    ("expires_at", "written"),
    [(Index(2**63), 2**63), (Index(2**64 - 1), 2**64 - 1), (Index(1), 1)],
    ids=["large", "largest", "smallest"],
)
def test_expiry_from_index_objects(engine, expires_at, written):
    assert expiry_of(engine.encrypt(b"x", expires_at=expires_at)) == written


def test_index_returning_an_int_subclass_uses_its_value(engine):
    with pytest.warns(DeprecationWarning):
        token = engine.encrypt(b"x", expires_at=Index(OddInt(4_000_000_001)))
    assert expiry_of(token) == 4_000_000_001


HOSTILE_ARGUMENTS = {
    "expiry-index-raises": (
        lambda e: e.encrypt(b"x", expires_at=RaisingIndex()), LookupError, "no index today", "expires_at"),
    "expiry-index-negative": (
        lambda e: e.encrypt(b"x", expires_at=Index(-1)), OverflowError, None, "expires_at"),
    "expiry-index-too-large": (
        lambda e: e.encrypt(b"x", expires_at=Index(2**64)), OverflowError, None, "expires_at"),
    "expiry-index-not-int": (
        lambda e: e.encrypt(b"x", expires_at=Index("7")), TypeError,
        "__index__ returned non-int (type str)", "expires_at"),
    "expiry-odd-int-negative": (
        lambda e: e.encrypt(b"x", expires_at=OddInt(-5)), OverflowError, None, "expires_at"),
    "key-index-raises": (
        lambda e: Veilmark(Backend.AES256_GCM, key=RaisingIndex()), LookupError, "no index today", "key"),
    "key-index-too-large": (
        lambda e: Veilmark(Backend.XCHACHA20_POLY1305, key=Index(2**128)), OverflowError,
        "Python int larger than 128 bits", "key"),
    "key-env-odd-str-surrogate": (
        lambda e: Veilmark(Backend.AES256_GCM, key_env=OddStr("K\ud800")), UnicodeEncodeError, None,
        "key_env"),
    "data-odd-bytes-invalid-utf8": (
        lambda e: e.encrypt(OddBytes(b"\xff")), ValueError,
        "invalid utf-8 sequence of 1 bytes from index 0", None),
    "backend-int": (
        lambda e: Veilmark(0, key=1), TypeError, "'int' object is not an instance of 'Backend'", "backend"),
    "backend-odd-int": (
        lambda e: Veilmark(OddInt(0), key=1), TypeError,
        "'OddInt' object is not an instance of 'Backend'", "backend"),
}


@pytest.mark.parametrize(
    ("call", "exc_type", "message", "note"), HOSTILE_ARGUMENTS.values(), ids=HOSTILE_ARGUMENTS.keys()
)
def test_hostile_argument(engine, minted, call, exc_type, message, note):
    if note is None:
        with assert_raises_plain(exc_type, message):
            call(engine)
    else:
        with assert_raises_with_note(exc_type, message, f"while processing '{note}'"):
            call(engine)
    assert_usable(engine, minted)


def test_index_that_reenters_the_engine(engine, minted):
    class Reentrant:
        def __index__(self):
            # Mints and opens on the same engine in the middle of a conversion.
            assert engine.decrypt(engine.encrypt(b"inner")) == b"inner"
            return 4_000_000_002

    token = engine.encrypt(b"outer", expires_at=Reentrant())
    assert expiry_of(token) == 4_000_000_002
    assert engine.decrypt(token) == b"outer"
    assert_usable(engine, minted)


def test_keyword_names_that_are_str_subclasses(engine, minted):
    # Matched by their UTF-8 text, whatever __eq__ and __hash__ say.
    token = engine.encrypt(**{OddStr("data"): b"kw", OddStr("purpose"): "p"})
    assert engine.decrypt_for(**{OddStr("token"): token, OddStr("purpose"): "p"}) == b"kw"
    assert_usable(engine, minted)
