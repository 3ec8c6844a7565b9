#!/usr/bin/env bash
# Builds the extension modules with AddressSanitizer and UndefinedBehaviorSanitizer
# into a virtual environment of their own and runs the test suite under them.
# Any sanitizer report fails the run, also one from a child process that a
# test expected to fail.
#
#   scripts/sanitize.sh [pytest arguments]
#
# SKARVEL_SANITIZE_VENV and SKARVEL_SANITIZE_BUILD choose the environment and
# the build folder (defaults: build/sanitize-venv and build/sanitize in the
# checkout, which git ignores); both are reused, so a second run only rebuilds
# what changed.
#
# The PostgreSQL tests use $SKARVEL_TEST_POSTGRES when it is set; otherwise a
# throwaway server is started here, before the sanitizer runtimes are
# preloaded (the server's own programs must not run under them), and stopped
# when the script ends, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=${SKARVEL_SANITIZE_VENV:-$PWD/build/sanitize-venv}
build=${SKARVEL_SANITIZE_BUILD:-$PWD/build/sanitize}
reports=$(mktemp -d)
pg_dir=
cleanup() {
    if [ -n "$pg_dir" ]; then
        bash scripts/postgres.sh stop "$pg_dir" || true
        rm -rf "$pg_dir"
    fi
    rm -rf "$reports"
}
trap cleanup EXIT

if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv --system-site-packages "$venv"
fi
py="$venv/bin/python"
export PIP_DISABLE_PIP_VERSION_CHECK=1

# The build requirements come from the environment (the system's, through
# --system-site-packages, or installed here once), so that the build folder
# can be reused between runs.
if ! "$py" -c "import scikit_build_core, pybind11, cmeel" >/dev/null 2>&1; then
    "$py" -m pip install -q "scikit-build-core>=0.10" "pybind11>=2.12" "cmeel-eigen>=3.4"
fi
SKARVEL_SANITIZE=ON "$py" -m pip install -q --no-build-isolation \
    -Cbuild-dir="$build" ".[test]"
"$py" -m pip install -q --no-deps bibmon

if [ -z "${SKARVEL_TEST_POSTGRES:-}" ]; then
    pg_dir=$(mktemp -d /tmp/skarvel-sanitize-postgres.XXXXXX)
    if url=$(bash scripts/postgres.sh start "$pg_dir"); then
        export SKARVEL_TEST_POSTGRES=$url
        export SKARVEL_TEST_POSTGRES_DIR=$pg_dir
    else
        echo "sanitize.sh: no PostgreSQL server could be started; its tests will be skipped" >&2
        rm -rf "$pg_dir"
        pg_dir=
    fi
fi

# The interpreter itself is not instrumented, so the runtimes must be loaded
# first, before anything else maps malloc.
asan=$(g++ -print-file-name=libasan.so)
ubsan=$(g++ -print-file-name=libubsan.so)
for lib in "$asan" "$ubsan"; do
    if [ ! -f "$lib" ]; then
        echo "sanitize.sh: sanitizer runtime $lib not found (install g++)" >&2
        exit 2
    fi
done

# AddressSanitizer writes its reports to files (one per process), so that none
# is lost in a captured output; detect_leaks=0 because the interpreter keeps
# its objects at exit. UndefinedBehaviorSanitizer writes to the standard error
# whatever it is told, so it aborts: a report ends the test run, or shows in a
# child process as death by a signal, which no test expects.
status=0
env LD_PRELOAD="$asan $ubsan" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    "$py" -m pytest -p no:cacheprovider -m "not no_sanitizer" "$@" || status=$?

if compgen -G "$reports/*" >/dev/null; then
    echo "sanitize.sh: sanitizer reports:" >&2
    for report in "$reports"/*; do
        echo "== $(basename "$report")" >&2
        cat "$report" >&2
    done
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "sanitize.sh: the test suite failed under the sanitizers (exit $status)" >&2
    exit "$status"
fi
echo "sanitize.sh: no sanitizer reports"
