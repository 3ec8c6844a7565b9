"""What the PostgreSQL back ends of the stores share: URLs, masked passwords, a pool.

A store address such as ``postgresql://user:secret@db.plant:5432/skarvel``
carries its password; every message, listing and log line shows it masked
(``postgresql://user:***@db.plant:5432/skarvel``), and the text of a driver
error is scrubbed of it as well, since a server may echo what it was sent.
psycopg 3 is imported only when a server store is used (the ``postgres`` extra).
"""

from __future__ import annotations

import atexit
import os
import re
import threading
import time
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager
from typing import Any
from urllib.parse import unquote, urlsplit, urlunsplit

__all__ = [
    "SCHEMES",
    "is_server_url",
    "is_postgres_url",
    "mask_url",
    "mask_text",
    "scrub",
    "connect",
    "close_pools",
]

SCHEMES = ("postgresql", "postgres")
MASK = "***"


def is_server_url(location: object) -> bool:
    """Whether a store location is an address (``scheme://...``) rather than a file."""
    return isinstance(location, str) and "://" in location


def is_postgres_url(location: object) -> bool:
    return is_server_url(location) and str(location).split("://", 1)[0].lower() in SCHEMES


def _password(url: str) -> str | None:
    try:
        parts = urlsplit(url)
        return parts.password
    except ValueError:
        return None


def mask_url(url: str) -> str:
    """The address with its password replaced by ``***`` (also in a ``password=`` parameter)."""
    try:
        parts = urlsplit(url)
        netloc = parts.netloc
        if parts.password is not None:
            userinfo, _, hostport = netloc.rpartition("@")
            user = userinfo.split(":", 1)[0]
            netloc = f"{user}:{MASK}@{hostport}"
        items = []
        for item in parts.query.split("&"):
            key = item.split("=", 1)[0]
            items.append(f"{key}={MASK}" if key.lower() == "password" else item)
        query = "&".join(items)
        return urlunsplit((parts.scheme, netloc, parts.path, query, parts.fragment))
    except ValueError:
        # Not even a URL: show its scheme only.
        return url.split("://", 1)[0] + "://" + MASK


def _secrets(url: str) -> list[str]:
    found = []
    password = _password(url)
    if password:
        found += [password, unquote(password)]
    try:
        for item in urlsplit(url).query.split("&"):
            key, _, value = item.partition("=")
            if key.lower() == "password" and value:
                found += [value, unquote(value)]
    except ValueError:
        pass
    return sorted({s for s in found if s}, key=len, reverse=True)


def scrub(text: str, url: str) -> str:
    """``text`` with the URL shown masked and every copy of its password replaced."""
    text = text.replace(url, mask_url(url))
    for secret in _secrets(url):
        text = text.replace(secret, MASK)
    return text


# A URL anywhere in a text: a scheme, "://" and everything up to a space, a quote
# or an angle bracket (what ends a URL in TOML, JSON, a comment or a sentence).
_URL_IN_TEXT = re.compile(r"\b[A-Za-z][A-Za-z0-9+.\-]*://[^\s\"'`<>]+")


def url_secrets(text: str) -> list[str]:
    """The passwords of every URL in ``text`` (in the user part or a ``password=``
    parameter), longest first."""
    found: set[str] = set()
    for match in _URL_IN_TEXT.finditer(text):
        found.update(_secrets(match.group(0)))
    return sorted(found, key=len, reverse=True)


def mask_text(text: str, secrets: Iterable[str] = ()) -> str:
    """``text`` with every URL in it that carries a password shown masked, and every
    other copy of those passwords (and of ``secrets``) replaced by ``***``; URLs
    without a password are left exactly as written."""
    found = set(secrets)

    def one(match: re.Match[str]) -> str:
        url = match.group(0)
        own = _secrets(url)
        if not own:
            return url
        found.update(own)
        return mask_url(url)

    text = _URL_IN_TEXT.sub(one, text)
    for secret in sorted((s for s in found if s), key=len, reverse=True):
        text = text.replace(secret, MASK)
    return text


def psycopg_module() -> Any:
    """psycopg 3; ImportError (named for the install hint) when it is missing."""
    import psycopg

    return psycopg


# -- the connection pool -------------------------------------------------------------
#
# Every operation of a store takes a connection for itself and gives it back
# afterwards. The connections given back are kept, per process and per URL, for
# the next operation: a fleet task or a cleaning service then makes a handful of
# connections in its life instead of one per store read or write.
#
# A connection is only ever made in the thread that asks for it, so a server
# that cannot be reached or refuses the login fails that operation at once with
# the driver's own message, and nothing retries behind the caller's back (a
# refused password tried again and again may lock the account). A kept
# connection is tested before it is handed out, so one the server dropped (a
# restart, pg_terminate_backend, an idle timeout) is replaced by a fresh one
# instead of failing the operation. The pool bounds what it keeps, not what is
# in use: an operation never waits for another to give a connection back.
#
# A forked process (a Dask worker, say) starts with an empty pool of its own:
# the parent's sockets are never used nor closed there, since closing one
# would end the parent's session on the server.

POOL_SIZE = 4  # connections kept idle per URL
POOL_IDLE = 300.0  # seconds a kept connection may stay unused
POOL_LIFETIME = 3600.0  # seconds before a connection is replaced anyway


class _Pool:
    """The idle connections of one URL in this process."""

    def __init__(self, url: str) -> None:
        self.url = url
        self.pid = os.getpid()
        self.idle: list[tuple[Any, float, float]] = []  # (connection, made, given back)
        self.made = 0  # connections made, for the curious and the tests

    def take(self) -> tuple[Any, float] | None:
        """A kept connection that still answers and when it was made, or None; the
        dead ones are closed."""
        while True:
            with _LOCK:
                if not self.idle:
                    return None
                conn, made, back = self.idle.pop()
            now = time.monotonic()
            if now - back <= POOL_IDLE and now - made <= POOL_LIFETIME and _alive(conn):
                return conn, made
            _close(conn)

    def give_back(self, conn: Any, made: float) -> None:
        if os.getpid() != self.pid:
            # Made by the parent of this forked process: its socket is the
            # parent's, so it is neither kept nor closed here.
            _INHERITED.append(conn)
            return
        if _reusable(conn):
            with _LOCK:
                if len(self.idle) < POOL_SIZE and _POOLS.get(self.url) is self:
                    self.idle.append((conn, made, time.monotonic()))
                    return
        _close(conn)

    def close(self) -> None:
        with _LOCK:
            idle, self.idle = self.idle, []
        for conn, _, _ in idle:
            _close(conn)


_LOCK = threading.Lock()
_POOLS: dict[str, _Pool] = {}
_PID = os.getpid()
# What a forked process holds of its parent's: never used, never closed.
_INHERITED: list[Any] = []


def _after_fork() -> None:
    global _LOCK, _PID
    # The parent's lock may have been held by one of its threads at the fork.
    _LOCK = threading.Lock()
    _INHERITED.extend(_POOLS.values())
    _POOLS.clear()
    _PID = os.getpid()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork)


def _pool(url: str) -> _Pool:
    if os.getpid() != _PID:  # a fork that the hook did not see
        _after_fork()
    with _LOCK:
        pool = _POOLS.get(url)
        if pool is None:
            pool = _POOLS[url] = _Pool(url)
        return pool


def close_pools() -> None:
    """Close every kept connection of this process (at exit, and for the tests)."""
    if os.getpid() != _PID:
        return
    with _LOCK:
        pools = list(_POOLS.values())
        _POOLS.clear()
    for pool in pools:
        pool.close()


atexit.register(close_pools)


def pool_connections(url: str) -> int:
    """How many connections the pool of ``url`` has made in this process."""
    with _LOCK:
        pool = _POOLS.get(url)
        return 0 if pool is None else pool.made


def _alive(conn: Any) -> bool:
    """Whether a kept connection still answers, set back to autocommit and the
    default isolation level first (a check in a transaction would begin one)."""
    try:
        if conn.closed or conn.broken:
            return False
        conn.autocommit = True
        conn.isolation_level = None
        conn.execute("")  # one round trip: the server still holds the session
        return True
    except Exception:
        return False


def _reusable(conn: Any) -> bool:
    try:
        from psycopg.pq import TransactionStatus

        return (
            not conn.closed
            and not conn.broken
            and conn.info.transaction_status == TransactionStatus.IDLE
        )
    except Exception:
        return False


def _close(conn: Any) -> None:
    try:
        conn.close()
    except Exception:
        pass


@contextmanager
def connect(
    url: str, timeout: float, fail: Callable[[BaseException], Exception], *, read_only: bool
) -> Iterator[Any]:
    """A connection in autocommit mode (transactions are begun explicitly) for one
    operation, from this process's pool for ``url``; every driver error is turned
    into ``fail(exc)``.

    The connection comes with ``read_only`` as asked and the default isolation
    level, whatever the operation before it left there. It goes back to the pool
    afterwards unless it is broken or was left inside a transaction.
    """
    psycopg = psycopg_module()
    conn = None
    try:
        from psycopg.conninfo import conninfo_to_dict

        given = conninfo_to_dict(url)
    except Exception as exc:
        raise fail(exc) from None
    extra: dict[str, Any] = {}
    if "connect_timeout" not in given:
        extra["connect_timeout"] = max(1, round(timeout))
    if "application_name" not in given:
        extra["application_name"] = "skarvel"
    pool = _pool(url)
    made = 0.0
    try:
        kept = pool.take()
        if kept is not None:
            conn, made = kept
        else:
            conn = psycopg.connect(url, autocommit=True, **extra)
            made = time.monotonic()
            with _LOCK:
                pool.made += 1
        conn.read_only = read_only
        yield conn
    except psycopg.Error as exc:
        if conn is not None:
            _close(conn)
            conn = None
        raise fail(exc) from None
    finally:
        if conn is not None:
            pool.give_back(conn, made)


def error_text(exc: BaseException, url: str) -> str:
    """The driver's message in one line, password scrubbed."""
    text = " ".join(str(exc).split()) or type(exc).__name__
    return scrub(text, url)
