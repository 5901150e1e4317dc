"""An engine inherited across os.fork(), as the README's guide promises: the
child keeps minting tokens that open in the parent, and parent and child
never draw the same nonce (nothing of the random source is copied by fork)."""

import os

from conftest import nonce_bytes, segments

TOKENS = 64


def test_parent_and_child_draw_different_nonces(engine, backend):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: mint with the inherited engine and report
        status = 1
        try:
            os.close(read_end)
            tokens = "\n".join(engine.encrypt(b"from the child") for _ in range(TOKENS))
            with os.fdopen(write_end, "w") as out:
                out.write(tokens)
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end) as report:
        child_tokens = report.read().split("\n")
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0

    parent_tokens = [engine.encrypt(b"from the parent") for _ in range(TOKENS)]
    assert len(child_tokens) == TOKENS
    assert all(engine.decrypt(token) == b"from the child" for token in child_tokens)
    nonces = [segments(token)[0] for token in child_tokens + parent_tokens]
    assert len(set(nonces)) == 2 * TOKENS
    assert all(len(nonce) == 4 * nonce_bytes(backend) // 3 for nonce in nonces)
