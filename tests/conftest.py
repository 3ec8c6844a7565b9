import os
import sys

from tests.support import ROOT, SIBLINGS

# Tiny stand-ins for the host's sibling modules; the reference host's real
# siblings are tested on their own.
if SIBLINGS not in sys.path:
    sys.path.insert(0, SIBLINGS)


def pytest_addoption(parser):
    parser.addoption(
        "--long-fuzz",
        action="store_true",
        default=False,
        help="run the long fuzzing profile (tests marked longfuzz)",
    )


def pytest_configure(config):
    # Tests that a sanitizer build cannot run meaningfully; scripts/sanitize.sh
    # deselects them and each says why where it is marked.
    config.addinivalue_line("markers", "no_sanitizer: deselected in the sanitizer run")


def pytest_collection_modifyitems(config, items):
    # The long fuzzing profile runs only on request; otherwise its tests are
    # deselected (their quick twins run in every test run).
    if config.getoption("--long-fuzz"):
        return
    kept = [item for item in items if "longfuzz" not in item.keywords]
    if len(kept) != len(items):
        config.hook.pytest_deselected(items=[i for i in items if "longfuzz" in i.keywords])
        items[:] = kept


# -- a PostgreSQL server for the server-backed stores --------------------------------

import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import uuid  # noqa: E402
from urllib.parse import quote  # noqa: E402

import pytest  # noqa: E402

POSTGRES_ENV = "SKARVEL_TEST_POSTGRES"
_SCRIPT = os.path.join(ROOT, "scripts", "postgres.sh")


@pytest.fixture(scope="session")
def postgres_server():
    """The URL of a PostgreSQL server: $SKARVEL_TEST_POSTGRES (CI starts one), else a
    throwaway one started here with scripts/postgres.sh; the tests that need it skip,
    saying why, where neither is possible."""
    url = os.environ.get(POSTGRES_ENV)
    if url:
        yield url
        return
    try:
        import psycopg  # noqa: F401
    except ImportError:
        pytest.skip(
            "psycopg is not installed (pip install 'psycopg[binary]'), so no "
            "PostgreSQL store can be tested"
        )
    if shutil.which("bash") is None:
        pytest.skip("no bash to start a PostgreSQL server with scripts/postgres.sh")
    folder = tempfile.mkdtemp(prefix="skarvel-pg-")
    proc = subprocess.run(
        ["bash", _SCRIPT, "start", folder], capture_output=True, text=True, timeout=120
    )
    if proc.returncode != 0:
        shutil.rmtree(folder, ignore_errors=True)
        pytest.skip(
            f"no PostgreSQL server could be started (set {POSTGRES_ENV} to a server's "
            f"URL): {proc.stderr.strip()[-300:]}"
        )
    try:
        yield proc.stdout.strip()
    finally:
        subprocess.run(["bash", _SCRIPT, "stop", folder], capture_output=True, timeout=120)
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture
def postgres_url(postgres_server):
    """A URL whose connections work in a schema of their own, dropped afterwards."""
    import psycopg

    schema = f"t_{uuid.uuid4().hex[:12]}"
    with psycopg.connect(postgres_server, autocommit=True) as conn:
        conn.execute(f'CREATE SCHEMA "{schema}"')
    sep = "&" if "?" in postgres_server else "?"
    yield f"{postgres_server}{sep}options={quote(f'-csearch_path={schema}')}"
    with psycopg.connect(postgres_server, autocommit=True) as conn:
        conn.execute(f'DROP SCHEMA "{schema}" CASCADE')
