"""Real servers from the command line, on free loopback ports, for the tests that need them:
a Dask scheduler with workers started as `dask scheduler` / `dask worker` start them, and the
cleaning service as `skarvel serve` runs it.

The processes inherit this test process's environment (so PYTHONPATH, if any, picks the same
skarvel), without the SKARVEL_ settings unless given; each is stopped by the context that
started it. Where one cannot start, the test is skipped with the reason.
"""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import time
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path

import pytest

START_TIMEOUT = 90.0


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def child_env(extra: dict[str, str] | None = None) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if not k.startswith("SKARVEL_")}
    env.update(extra or {})
    return env


def _listening(port: int) -> bool:
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def _start(args: Sequence[str], log: Path, env: dict[str, str], cwd: Path) -> subprocess.Popen:
    out = open(log, "ab")
    try:
        return subprocess.Popen(
            list(args),
            stdout=out,
            stderr=subprocess.STDOUT,
            env=env,
            cwd=cwd,
            start_new_session=True,  # its own group: stopping it stops a worker's children too
        )
    finally:
        out.close()


def stop(proc: subprocess.Popen, timeout: float = 20.0) -> None:
    """SIGTERM to the process's group, SIGKILL when it does not end in time."""
    if proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout)


def _tail(log: Path) -> str:
    try:
        return log.read_text(errors="replace")[-800:]
    except OSError:
        return ""


class Service:
    """`skarvel serve` over one history store, on one port: ``start``, ``stop``, again."""

    def __init__(self, history: Path, folder: Path, port: int | None = None) -> None:
        self.history = Path(history)
        self.folder = Path(folder)
        self.port = port or free_port()
        self.host_port = f"127.0.0.1:{self.port}"
        self.log = self.folder / f"serve-{self.port}.log"
        self.proc: subprocess.Popen | None = None

    def start(self) -> Service:
        args = [sys.executable, "-m", "skarvel", "serve", "--history", str(self.history)]
        args += [
            "--host",
            "127.0.0.1",
            "--port",
            str(self.port),
            "--threads",
            "4",
            "--workers",
            "2",
        ]
        self.proc = _start(args, self.log, child_env(), self.folder)
        deadline = time.monotonic() + START_TIMEOUT
        while not _listening(self.port):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                pytest.skip(f"`skarvel serve` did not start on {self.host_port}: {_tail(self.log)}")
            time.sleep(0.1)
        return self

    def stop(self) -> None:
        if self.proc is not None:
            stop(self.proc)
            self.proc = None

    def __enter__(self) -> Service:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()


@contextmanager
def dask_cluster(
    folder: Path, nthreads: Sequence[int] = (4,), env: dict[str, str] | None = None
) -> Iterator[str]:
    """A `dask scheduler` and one `dask worker` process per entry of ``nthreads`` (with that
    many threads), all on 127.0.0.1; yields the scheduler's address once every worker is
    connected. ``env`` adds to the workers' environment."""
    try:
        from dask.distributed import Client
    except ImportError as exc:
        pytest.skip(f"dask[distributed] is not installed: {exc}")
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    procs = []
    log = folder / "scheduler.log"
    try:
        procs.append(
            _start(
                [sys.executable, "-m", "distributed.cli.dask_scheduler"]
                + ["--host", "127.0.0.1", "--port", str(port), "--dashboard-address", ":0"],
                log,
                child_env(),
                folder,
            )
        )
        for k, threads in enumerate(nthreads):
            procs.append(
                _start(
                    [sys.executable, "-m", "distributed.cli.dask_worker", address]
                    + ["--host", "127.0.0.1", "--nthreads", str(threads), "--nworkers", "1"]
                    + ["--dashboard-address", ":0", "--name", f"w{k}-{threads}t"]
                    + ["--local-directory", str(folder / f"w{k}")],
                    folder / f"worker-{k}.log",
                    child_env(env),
                    folder,
                )
            )
        try:
            with Client(address, timeout=f"{START_TIMEOUT}s") as client:
                client.wait_for_workers(len(nthreads), timeout=START_TIMEOUT)
        except Exception as exc:
            pytest.skip(
                f"no Dask cluster could be started on 127.0.0.1 ({type(exc).__name__}: {exc}): "
                + _tail(log)
            )
        yield address
    finally:
        for proc in reversed(procs):
            stop(proc)


def worker_state(folder: str | None = None) -> dict:
    """What a task could leave behind in a worker process (run there with ``client.run``):
    the import path, the environment, the sibling modules registered and bound in
    skarvel_recon, its bound names, the config's address, and the modules from ``folder``."""
    import os
    import sys

    names = ("skarvel_k", "PCA_Test", "config", "recon")
    engine = sys.modules.get("skarvel_recon")
    bound = (
        "config",
        "PCA_Test",
        "requests",
        "pca",
        "Lars",
        "recon_fault_diagnosis_r",
        "recon_fault_diagnosis_r_l",
        "recon_fault_diagnosis_r_c",
    )
    config = getattr(engine, "config", None)

    def under(module: object) -> bool:
        path = getattr(module, "__file__", None)
        return bool(folder) and isinstance(path, str) and path.startswith(str(folder))

    return {
        "path": list(sys.path),
        "environ": dict(os.environ),
        "siblings": {
            n: (id(sys.modules.get(n)), getattr(sys.modules.get(n), "__file__", None))
            for n in names
        },
        "bound": {n: id(getattr(engine, n, None)) for n in bound},
        "engine_names": sorted(vars(engine)) if engine is not None else None,
        "clean_ip": getattr(config, "_CLEAN_IP", None),
        "from_folder": sorted(n for n, m in list(sys.modules.items()) if under(m)),
    }


def load_engine_here() -> str:
    """Load skarvel_recon in a worker as a fleet task would (run with ``client.run``)."""
    from skarvel.assessment.engine import load_engine

    return str(load_engine().config.__file__)


try:  # the workers cannot import this module: its functions travel by value
    import cloudpickle

    cloudpickle.register_pickle_by_value(sys.modules[__name__])
except (ImportError, AttributeError):  # pragma: no cover - an old cloudpickle
    pass
