#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests of the server-backed stores.
#
#   bash scripts/postgres.sh start DIR   initdb a cluster in DIR/data, start it on a free
#                                        loopback port and print its URL (also in DIR/url)
#   bash scripts/postgres.sh stop DIR    stop it (DIR can then be removed)
#   bash scripts/postgres.sh down DIR    stop it, keeping its cluster; `up DIR` starts it
#                                        again on the same port (a restart, in two steps)
#   bash scripts/postgres.sh restart DIR a restart in one step (pg_ctl restart)
#
# The server listens on 127.0.0.1 only, its socket lives in DIR/socket, and it
# asks for a password over TCP (scram-sha-256), so that the tests also see how a
# refused password is reported. PostgreSQL refuses to run as root: as root the
# cluster belongs to the system user "postgres" (created by Debian's package) or,
# without it, to a user "skarvel-pg" made for the purpose.
set -euo pipefail
# The server's own programs never run under what a test run preloads (the
# sanitizer runtimes of scripts/sanitize.sh): initdb fails and hangs under them.
unset LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS

die() {
    echo "scripts/postgres.sh: $*" >&2
    exit 1
}

bin_dir() {
    if command -v pg_ctl >/dev/null 2>&1 && command -v initdb >/dev/null 2>&1; then
        dirname "$(command -v pg_ctl)"
        return
    fi
    local found
    found=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
    [ -n "$found" ] || die "no PostgreSQL server found (apt-get install postgresql)"
    echo "$found"
}

as_owner() {
    if [ "$(id -u)" = 0 ]; then
        runuser -u "$OWNER" -- "$@"
    else
        "$@"
    fi
}

owner() {
    if [ "$(id -u)" != 0 ]; then
        id -un
    elif id -u postgres >/dev/null 2>&1; then
        echo postgres
    else
        id -u skarvel-pg >/dev/null 2>&1 ||
            useradd --system --no-create-home --shell /usr/sbin/nologin skarvel-pg
        echo skarvel-pg
    fi
}

free_port() {
    python3 - <<'EOF'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
EOF
}

[ $# -eq 2 ] || die "usage: scripts/postgres.sh start|stop|down|up|restart DIR"
action=$1
dir=$(realpath -m "$2")
BIN=$(bin_dir)

case "$action" in
start)
    mkdir -p "$dir"
    OWNER=$(owner)
    [ "$(id -u)" != 0 ] || chown "$OWNER" "$dir"
    password=$(python3 -c 'import secrets; print(secrets.token_hex(12))')
    umask 077
    printf '%s\n' "$password" >"$dir/password"
    [ "$(id -u)" != 0 ] || chown "$OWNER" "$dir/password"
    mkdir -p "$dir/socket"
    [ "$(id -u)" != 0 ] || chown "$OWNER" "$dir/socket"
    as_owner "$BIN/initdb" -D "$dir/data" -U skarvel --pwfile="$dir/password" \
        --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 ||
        die "initdb failed: $(tail -n 5 "$dir/initdb.log")"
    port=$(free_port)
    as_owner "$BIN/pg_ctl" -D "$dir/data" -l "$dir/data/server.log" -w -t 60 \
        -o "-p $port -k $dir/socket -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null ||
        die "the server did not start: $(tail -n 5 "$dir/data/server.log")"
    printf '%s\n' "$port" >"$dir/port"
    url="postgresql://skarvel:$password@127.0.0.1:$port/postgres"
    printf '%s\n' "$url" >"$dir/url"
    echo "$url"
    ;;
down)
    # Stop the server but keep its cluster, to bring it up again (a server restart).
    OWNER=$(stat -c %U "$dir/data")
    as_owner "$BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null
    ;;
up)
    OWNER=$(stat -c %U "$dir/data")
    port=$(cat "$dir/port")
    as_owner "$BIN/pg_ctl" -D "$dir/data" -l "$dir/data/server.log" -w -t 60 \
        -o "-p $port -k $dir/socket -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null ||
        die "the server did not start: $(tail -n 5 "$dir/data/server.log")"
    ;;
restart)
    OWNER=$(stat -c %U "$dir/data")
    as_owner "$BIN/pg_ctl" -D "$dir/data" -m fast -w restart >/dev/null ||
        die "the server did not restart: $(tail -n 5 "$dir/data/server.log")"
    ;;
stop)
    [ -d "$dir/data" ] || exit 0
    OWNER=$(stat -c %U "$dir/data")
    as_owner "$BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
    ;;
*)
    die "usage: scripts/postgres.sh start|stop|down|up|restart DIR"
    ;;
esac
