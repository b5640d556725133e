#!/usr/bin/env bash
# The Debian package, checked without installing it here: its contents, lintian, then the package unpacked
# into a throwaway root whose host runs the shipped example configuration (simulated channels) for 20 s.
set -euo pipefail
cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DVRX_TESTS=OFF
cmake --build build-pkg
(cd build-pkg && rm -f ./*.deb && cpack -G DEB)
deb=$(ls build-pkg/*.deb)
contents=$(dpkg-deb --contents "$deb")
echo "$contents"
for f in usr/bin/beidou-host usr/bin/beidou-sim usr/bin/beidou-data usr/lib/systemd/system/beidou-host.service \
  usr/lib/systemd/system/beidou-host@.service usr/lib/udev/rules.d/60-beidou-terminal.rules \
  usr/share/vrxbeidou/beidou-host.toml usr/share/man/man1/beidou-host.1.gz usr/share/man/man1/beidou-data.1.gz \
  usr/share/man/man1/beidou-sim.1.gz libVRXBeiDou.so libDIZOVEZ.so; do
  grep -q "$f" <<<"$contents" || { echo "package lacks $f" >&2; exit 1; }
done
dpkg-deb --field "$deb" Depends
lintian --fail-on error --suppress-tags package-name-doesnt-match-sonames,shared-library-lacks-version "$deb"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root/fs"
grep -q "^ExecStart=/usr/bin/beidou-host " "$root/fs/usr/lib/systemd/system/beidou-host.service"
if command -v systemd-analyze >/dev/null; then
  # The unit as shipped, naming the unpacked program, since the package is not installed on this machine.
  mkdir -p "$root/units"
  sed "s|/usr/bin/beidou-host|$root/fs/usr/bin/beidou-host|" "$root/fs/usr/lib/systemd/system/beidou-host.service" \
    >"$root/units/beidou-host.service"
  systemd-analyze verify --man=no "$root/units/beidou-host.service"
fi
# The example as shipped, with the HTTP listener on a free port so that this check collides with nothing.
mkdir -p "$root/run"
sed 's/^listen = .*/listen = "127.0.0.1:0"/' "$root/fs/usr/share/vrxbeidou/beidou-host.toml" >"$root/run/host.toml"
(cd "$root/run" && "$root/fs/usr/bin/beidou-host" --config host.toml --duration 20 </dev/null >host.log 2>&1) || {
  cat "$root/run/host.log"
  echo "the packaged host failed" >&2
  exit 1
}
tail -5 "$root/run/host.log"
grep -q "report:" "$root/run/host.log" || { cat "$root/run/host.log"; echo "no station reported" >&2; exit 1; }
grep -q "BEIDOU unregistered" "$root/run/host.log"
echo "package check passed: $deb"
