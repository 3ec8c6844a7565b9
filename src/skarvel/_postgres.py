"""What the PostgreSQL back ends of the stores share: URLs, masked passwords, connections.

A store address such as ``postgresql://user:secret@db.plant:5432/skarvel``
carries its password; every message, listing and log line shows it masked
(``postgresql://user:***@db.plant:5432/skarvel``), and the text of a driver
error is scrubbed of it as well, since a server may echo what it was sent.
psycopg 3 is imported only when a server store is used (the ``postgres`` extra).
"""

from __future__ import annotations

from contextlib import contextmanager
from typing import Any, Callable, Iterator
from urllib.parse import unquote, urlsplit, urlunsplit

__all__ = ["SCHEMES", "is_server_url", "is_postgres_url", "mask_url", "scrub", "connect"]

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


def psycopg_module() -> Any:
    """psycopg 3; ImportError (named for the install hint) when it is missing."""
    import psycopg

    return psycopg


@contextmanager
def connect(
    url: str, timeout: float, fail: Callable[[BaseException], Exception], *, read_only: bool
) -> Iterator[Any]:
    """A connection in autocommit mode (transactions are begun explicitly) for one
    operation; every driver error is turned into ``fail(exc)``."""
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
    try:
        conn = psycopg.connect(url, autocommit=True, **extra)
        conn.read_only = read_only
        yield conn
    except psycopg.Error as exc:
        raise fail(exc) from None
    finally:
        if conn is not None:
            conn.close()


def error_text(exc: BaseException, url: str) -> str:
    """The driver's message in one line, password scrubbed."""
    text = " ".join(str(exc).split()) or type(exc).__name__
    return scrub(text, url)
