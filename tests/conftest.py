import os
import sys

# Tiny stand-ins for the host's sibling modules; the reference host's real
# siblings are tested on their own.
SIBLINGS = os.path.join(os.path.dirname(__file__), "siblings")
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
