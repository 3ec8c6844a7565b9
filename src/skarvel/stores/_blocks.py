"""Blocks of samples: how the history store keeps one point's samples.

A block holds up to `BLOCK` consecutive samples of one point: their times
(integer milliseconds, strictly increasing) and their values (doubles, NaN for
a missing sample). The times of a block whose samples are evenly spaced are
its first time and its step alone; others keep their steps. Both arrays are
kept as bytes, little-endian, behind a one-byte codec mark: ``0`` raw, ``1``
zlib (level 1, used where it saves at least an eighth). The blocks of a point
never overlap, so that its samples in time order are its blocks in order of
their first time.

Reading is array work: a block is decoded whole (a few tens of microseconds),
and the value a point holds at many grid times is one binary search per grid
time in the blocks that hold those times (`AsOf`), so a sparse grid over dense
samples decodes only the blocks its times fall in.
"""

from __future__ import annotations

import zlib
from collections.abc import Iterable, Iterator
from dataclasses import dataclass

import numpy as np

__all__ = ["BLOCK", "Encoded", "encode", "decode_times", "decode_values", "split", "AsOf"]

# Samples per block: 64 KiB of values, decoded in tens of microseconds; a
# day of 1-second samples is eleven blocks.
BLOCK = 8192
_RAW, _ZLIB = 0, 1
_F8 = np.dtype("<f8")
_I8 = np.dtype("<i8")


@dataclass(frozen=True)
class Encoded:
    """One block as it is stored: first and last time, sample count, the step
    of evenly spaced times (None otherwise), the times' steps (None when
    evenly spaced) and the values."""

    t0: int
    t1: int
    n: int
    step: int | None
    times: bytes | None
    values: bytes


def _pack(raw: bytes) -> bytes:
    packed = zlib.compress(raw, 1)
    if len(packed) <= len(raw) - len(raw) // 8:
        return bytes((_ZLIB,)) + packed
    return bytes((_RAW,)) + raw


def _unpack(blob: bytes, dtype: np.dtype, n: int, what: str) -> np.ndarray:
    mark, body = blob[0], memoryview(blob)[1:]
    if mark == _ZLIB:
        body = memoryview(zlib.decompress(body))
    elif mark != _RAW:
        raise ValueError(f"block {what} of unknown codec {mark}")
    if len(body) != n * dtype.itemsize:
        raise ValueError(f"block {what} hold {len(body)} bytes for {n} samples")
    return np.frombuffer(body, dtype=dtype).astype(dtype.newbyteorder("="), copy=True)


def encode(times: np.ndarray, values: np.ndarray) -> Encoded:
    """One block of ``times`` (strictly increasing) and their ``values``."""
    t = np.asarray(times, dtype=np.int64)
    steps = np.diff(t)
    if steps.size == 0 or bool((steps == steps[0]).all()):
        step, packed = (int(steps[0]) if steps.size else 0), None
    else:
        step, packed = None, _pack(steps.astype(_I8).tobytes())
    raw = np.asarray(values, dtype=float).astype(_F8).tobytes()
    return Encoded(int(t[0]), int(t[-1]), int(t.size), step, packed, _pack(raw))


def decode_times(t0: int, n: int, step: int | None, times: bytes | None) -> np.ndarray:
    if step is not None:
        return t0 + step * np.arange(n, dtype=np.int64)
    if times is None:
        raise ValueError("block without times or step")
    out = np.empty(n, dtype=np.int64)
    out[0] = t0
    np.cumsum(_unpack(times, _I8, n - 1, "times"), out=out[1:])
    out[1:] += t0
    return out


def decode_values(n: int, values: bytes) -> np.ndarray:
    """The block's values; NaN wherever a sample is not a finite number."""
    out = _unpack(values, _F8, n, "values")
    out[~np.isfinite(out)] = np.nan
    return out


def split(times: np.ndarray, values: np.ndarray, size: int = BLOCK) -> Iterator[Encoded]:
    """Blocks of at most ``size`` samples of sorted ``times`` and their ``values``."""
    for lo in range(0, times.size, size):
        yield encode(times[lo : lo + size], values[lo : lo + size])


class AsOf:
    """The value each of sorted ``grid`` times holds: the latest sample at or
    before it (within the samples given), and that sample's time; NaN and
    `missing` where there is none. Feed the samples in time order, a segment
    at a time, with `add`; segments may skip samples that no grid time
    holds."""

    def __init__(self, grid: np.ndarray, missing: int) -> None:
        self.grid = np.asarray(grid, dtype=np.int64)
        self.values = np.full(self.grid.size, np.nan)
        self.held = np.full(self.grid.size, missing, dtype=np.int64)
        self._pending: tuple[np.ndarray, np.ndarray] | None = None

    def _settle(self, upto: int | None) -> None:
        if self._pending is None:
            return
        t, v = self._pending
        a = int(np.searchsorted(self.grid, t[0], side="left"))
        b = self.grid.size if upto is None else int(np.searchsorted(self.grid, upto, "left"))
        if b > a:
            k = np.searchsorted(t, self.grid[a:b], side="right") - 1
            self.values[a:b] = v[k]
            self.held[a:b] = t[k]
        self._pending = None

    def add(self, times: np.ndarray, values: np.ndarray) -> None:
        if times.size == 0:
            return
        # Grid times from the previous segment's first sample up to this one's
        # first are held by the previous segment.
        self._settle(int(times[0]))
        self._pending = (times, values)

    def feed(self, segments: Iterable[tuple[np.ndarray, np.ndarray]]) -> AsOf:
        for t, v in segments:
            self.add(t, v)
        self._settle(None)
        return self
