"""What people type for a cleaning service's address and for a period, in the forms the
drivers and the cleaning service take.

``clean_ip_address(text)`` turns "http://host:port[/path]", "host:port[/path]" or a bare
"host" into the text ``config._CLEAN_IP`` takes: the drivers form their URL as "http://",
that text and the service's path "/orywebapi/orytime/GetCleaningData?...", so the address
goes without scheme, and a path in it becomes a prefix of the service's path (a service
behind a proxy under "/cleaning" is "host:port/cleaning"). A bare host gets the default
port 8765. Anything else raises ``AddressError`` saying which form is wanted.

``period_bounds(start, end)`` reads a period's two texts; a date without a time of day
("2021-01-06") is the start of that day as a start and the end of that day as an end (the
service keeps the samples at both bounds, so the day's last moment, 23:59:59.999). It
returns the bounds to send and a note saying what a date alone was taken to mean.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

from skarvel.errors import SkarvelError

__all__ = [
    "DEFAULT_CLEAN_PORT",
    "SERVICE_PATH",
    "AddressError",
    "clean_ip_address",
    "ADDRESS_FORMS",
    "PeriodBounds",
    "period_bounds",
    "END_OF_DAY",
]

DEFAULT_CLEAN_PORT = 8765
# The path the drivers append to the address; an address given with it has it once too often.
SERVICE_PATH = "/orywebapi/orytime/GetCleaningData"
ADDRESS_FORMS = '"host:port", "http://host:port[/path]" or "host" (port 8765)'

_HOST_NAME = re.compile(r"[A-Za-z0-9_](?:[A-Za-z0-9_.-]*[A-Za-z0-9_])?\Z")
_IPV6 = re.compile(r"[0-9A-Fa-f:.]+(?:%[A-Za-z0-9_.-]+)?\Z")
# Path characters that travel in a URL as they are (no blank, "%", "?", "#" or ",").
_PATH = re.compile(r"(?:/[A-Za-z0-9._~!$&'()*+;=:@-]*)*\Z")


class AddressError(SkarvelError, ValueError):
    """An address of the cleaning service in no form the drivers can use; says which form."""


def _fail(text: str, why: str) -> AddressError:
    return AddressError(
        f"the cleaning service's address {text!r} {why}; give it as {ADDRESS_FORMS}"
    )


def _port(text: str, port: str) -> int:
    if not (port.isascii() and port.isdigit()) or not 1 <= int(port) <= 65535:
        raise _fail(text, f"has the port {port!r}, not a number from 1 to 65535")
    return int(port)


def clean_ip_address(text: str) -> str:
    """The ``config._CLEAN_IP`` text ("host:port" or "host:port/path") of an address."""
    if not isinstance(text, str):
        raise AddressError(f"the cleaning service's address must be a text, not {text!r}")
    raw = text.strip()
    if not raw:
        raise AddressError(f"the cleaning service's address is empty; give it as {ADDRESS_FORMS}")
    rest = raw
    scheme = re.match(r"([A-Za-z][A-Za-z0-9+.-]*)://", rest)
    if scheme:
        if scheme.group(1).lower() != "http":
            raise _fail(
                text,
                f"starts with {scheme.group(1)}://, but the drivers always send http://",
            )
        rest = rest[scheme.end() :]
    if any(c in rest for c in "?#"):
        raise _fail(text, "holds a query or fragment ('?' or '#'), which the drivers add")
    if "," in rest or any(c.isspace() for c in rest):
        raise _fail(text, "holds a comma or a blank; give one address")
    authority, slash, path = rest.partition("/")
    path = slash + path
    if "@" in authority:
        raise _fail(text, "holds a user name ('@'), which the drivers cannot send")
    if authority.startswith("["):
        close = authority.find("]")
        host = authority[: close + 1] if close > 0 else ""
        after = authority[close + 1 :] if close > 0 else ""
        if not host or not _IPV6.match(host[1:-1]) or (after and not after.startswith(":")):
            raise _fail(text, "has no valid host")
        port = after[1:] if after else None
    elif authority.count(":") > 1:
        # An IPv6 address without brackets and so without a port.
        if not _IPV6.match(authority):
            raise _fail(text, "has no valid host")
        host, port = f"[{authority}]", None
    else:
        host, colon, port_text = authority.partition(":")
        port = port_text if colon else None
        if not host or not _HOST_NAME.match(host):
            raise _fail(text, "has no valid host" if host else "has no host")
    number = DEFAULT_CLEAN_PORT if port is None else _port(text, port)
    path = path.rstrip("/")
    if path.endswith(SERVICE_PATH):
        # The drivers append the service's own path; given here too, it would be there twice.
        path = path[: -len(SERVICE_PATH)].rstrip("/")
    if path and not _PATH.match(path):
        raise _fail(text, "has a path with characters a URL cannot carry as they are")
    return f"{host}:{number}{path}"


# -- periods ----------------------------------------------------------------------

_DATE_ONLY = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}\Z")
START_OF_DAY = "00:00:00"
END_OF_DAY = "23:59:59.999"


@dataclass(frozen=True)
class PeriodBounds:
    """A period's two texts as they are sent, and what a date alone was taken to mean."""

    start: str
    end: str
    note: str | None = None

    def pair(self) -> tuple[str, str]:
        return (self.start, self.end)


def period_bounds(start: str, end: str) -> PeriodBounds:
    """The period ``start``..``end`` with a date alone made explicit: the start of its day
    as a start, the last millisecond of its day as an end (both bounds are kept)."""
    start, end = start.strip(), end.strip()
    notes = []
    if _DATE_ONLY.match(start):
        start = f"{start} {START_OF_DAY}"
    if _DATE_ONLY.match(end):
        day = end
        end = f"{end} {END_OF_DAY}"
        notes.append(
            f"the period end {day} is a date alone: taken as the end of that day, {end} "
            f'(for midnight at its start write "{day} 00:00:00")'
        )
    return PeriodBounds(start, end, "; ".join(notes) or None)
