#!/usr/bin/env bash
# A throw-away PostgreSQL server for tests, on a Unix socket only, in DIR (data in DIR/data, socket in DIR).
# Usage: pg-test-server.sh start DIR   (creates the cluster when DIR has none, starts it, prints the URI)
#        pg-test-server.sh halt DIR    (stops the server, keeps the data, so start resumes it)
#        pg-test-server.sh stop DIR    (stops the server and removes DIR)
# PostgreSQL refuses to run as root: as root it runs as the postgres user.
set -euo pipefail
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|halt|stop DIR" >&2; exit 2; }

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1 || true)
[ -x "$bindir/pg_ctl" ] || { echo "PostgreSQL server not found: install the Debian package postgresql" >&2; exit 1; }

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# The server must not keep the caller's open files (a lock held on one would outlive the caller).
close_inherited() {
  local fd
  for fd in $(ls /proc/$$/fd); do
    [ "$fd" -gt 2 ] && eval "exec $fd>&-" 2>/dev/null || true
  done
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
    chmod 0700 "$dir"
    if [ ! -e "$dir/data/PG_VERSION" ]; then
      as_owner "$bindir/initdb" -D "$dir/data" -U postgres --auth=trust -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 ||
        { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    if as_owner "$bindir/pg_ctl" -D "$dir/data" status >/dev/null 2>&1; then
      echo "postgresql:///postgres?host=$dir&user=postgres"
      exit 0
    fi
    close_inherited
    # No TCP at all: the socket in DIR is the only way in, so parallel servers never collide.
    if ! as_owner setsid "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-k $dir -c listen_addresses= -c fsync=off -c max_connections=100" start </dev/null >/dev/null 2>&1; then
      tail -20 "$dir/server.log" >&2 || true
      exit 1
    fi
    echo "postgresql:///postgres?host=$dir&user=postgres"
    ;;
  halt)
    [ -e "$dir/data/PG_VERSION" ] && as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop </dev/null >/dev/null 2>&1 || true
    ;;
  stop)
    [ -e "$dir/data/PG_VERSION" ] && as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop </dev/null >/dev/null 2>&1 || true
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|halt|stop DIR" >&2
    exit 2
    ;;
esac
