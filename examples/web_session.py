"""A signed-in session cookie with zedozuzev and nothing but the standard library.

    export WEB_SESSION_KEY="$(python -c 'import secrets; print(secrets.randbits(128))')"
    python examples/web_session.py            # serves http://127.0.0.1:8000/

    curl -i -d user=alice http://127.0.0.1:8000/login    # Set-Cookie: session=...
    curl -i -b 'session=<the token>' http://127.0.0.1:8000/me

POST /login mints a token holding the user name, for the purpose "web-session"
and with an absolute expiry, and sends it as an HttpOnly, SameSite=Lax cookie.
GET /me opens the cookie: a missing, altered, expired or otherwise unusable
cookie gets 401. The server keeps no session table; the cookie is the session.
"""

import argparse
import json
import os
import secrets
import socketserver
import sys
import time
from collections.abc import Iterable
from typing import Any
from urllib.parse import parse_qs
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server
from wsgiref.types import StartResponse, WSGIApplication, WSGIEnvironment

from zedozuzev import Backend, Veilmark

COOKIE = "session"
PURPOSE = "web-session"  # a token minted for anything else is not a session
LIFETIME = 3600  # seconds a session lasts from sign-in
KEY_ENV = "WEB_SESSION_KEY"

PAGE = b"""<!doctype html>
<title>zedozuzev session example</title>
<form method="post" action="/login">
  <label>User <input name="user" value="alice"></label> <button>Sign in</button>
</form>
<p><a href="/me">Who am I?</a></p>
<form method="post" action="/logout"><button>Sign out</button></form>
"""


def session_cookie(token: str, max_age: int, secure: bool) -> str:
    """The Set-Cookie value. Token characters (A-Z a-z 0-9 - _ = .) need no quoting."""
    attributes = [f"{COOKIE}={token}", "Path=/", f"Max-Age={max_age}", "HttpOnly", "SameSite=Lax"]
    if secure:
        attributes.append("Secure")
    return "; ".join(attributes)


def read_cookie(header: str, name: str) -> str | None:
    """The value of one cookie from a Cookie request header, or None."""
    for pair in header.split(";"):
        key, sep, value = pair.strip().partition("=")
        if sep and key == name:
            return value
    return None


def make_app(veilmark: Veilmark, *, secure: bool = False, lifetime: int = LIFETIME) -> WSGIApplication:
    """The WSGI application. Pass secure=True whenever it is served over HTTPS."""

    def respond(start_response: StartResponse, status: str, body: dict[str, object],
                headers: Iterable[tuple[str, str]] = ()) -> list[bytes]:
        payload = json.dumps(body).encode()
        start_response(status, [("Content-Type", "application/json"),
                                ("Content-Length", str(len(payload))),
                                ("Cache-Control", "no-store"), *headers])
        return [payload]

    def login(environ: WSGIEnvironment, start_response: StartResponse) -> list[bytes]:
        length = int(environ.get("CONTENT_LENGTH") or 0)
        form = parse_qs(environ["wsgi.input"].read(min(length, 4096)).decode("utf-8", "replace"))
        user = form.get("user", [""])[0].strip()
        if not user or len(user) > 64:
            return respond(start_response, "400 Bad Request", {"error": "user: 1 to 64 characters"})
        # A real application checks a password here.
        expires_at = int(time.time()) + lifetime
        token = veilmark.encrypt(json.dumps({"user": user}).encode(),
                                 expires_at=expires_at, purpose=PURPOSE)
        cookie = session_cookie(token, lifetime, secure)
        # See Other: a browser goes on to /me with the new cookie.
        return respond(start_response, "303 See Other", {"user": user, "expires_at": expires_at},
                       [("Set-Cookie", cookie), ("Location", "/me")])

    def me(environ: WSGIEnvironment, start_response: StartResponse) -> list[bytes]:
        token = read_cookie(environ.get("HTTP_COOKIE", ""), COOKIE)
        if token is None:
            return respond(start_response, "401 Unauthorized", {"error": "not signed in"})
        try:
            session = json.loads(veilmark.decrypt_for(token, PURPOSE))
        except ValueError as error:  # altered, expired, other key or purpose, not a token
            return respond(start_response, "401 Unauthorized", {"error": str(error)})
        return respond(start_response, "200 OK", {"user": session["user"]})

    def logout(environ: WSGIEnvironment, start_response: StartResponse) -> list[bytes]:
        # The browser forgets the cookie; a copy of the token stays valid until it expires.
        return respond(start_response, "200 OK", {}, [("Set-Cookie", session_cookie("", 0, secure))])

    def index(environ: WSGIEnvironment, start_response: StartResponse) -> list[bytes]:
        start_response("200 OK", [("Content-Type", "text/html; charset=utf-8"),
                                  ("Content-Length", str(len(PAGE)))])
        return [PAGE]

    routes = {("POST", "/login"): login, ("GET", "/me"): me,
              ("POST", "/logout"): logout, ("GET", "/"): index}

    def app(environ: WSGIEnvironment, start_response: StartResponse) -> list[bytes]:
        route = routes.get((environ["REQUEST_METHOD"], environ.get("PATH_INFO", "/")))
        if route is None:
            return respond(start_response, "404 Not Found", {"error": "no such page"})
        return route(environ, start_response)

    return app


class ThreadingWSGIServer(socketserver.ThreadingMixIn, WSGIServer):
    """One thread per request; they all share the one Veilmark, without a lock."""

    daemon_threads = True


class QuietHandler(WSGIRequestHandler):
    def log_message(self, format: str, *args: Any) -> None:
        pass


def create_server(host: str, port: int, app: WSGIApplication, *, quiet: bool = False) -> WSGIServer:
    """A threading WSGI server; port 0 picks a free port (see server.server_port)."""
    handler = QuietHandler if quiet else WSGIRequestHandler
    return make_server(host, port, app, server_class=ThreadingWSGIServer, handler_class=handler)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8000)
    parser.add_argument("--secure", action="store_true",
                        help="mark the cookie Secure (needed whenever it is served over HTTPS)")
    args = parser.parse_args()

    if KEY_ENV not in os.environ:
        os.environ[KEY_ENV] = str(secrets.randbits(128))
        print(f"{KEY_ENV} is not set: using a fresh key, so sessions end when the "
              "server stops", file=sys.stderr)
    veilmark = Veilmark(Backend.XCHACHA20_POLY1305, key_env=KEY_ENV)

    with create_server(args.host, args.port, make_app(veilmark, secure=args.secure)) as server:
        print(f"serving http://{args.host}:{server.server_port}/ (Ctrl-C stops)", file=sys.stderr)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
