#!/usr/bin/env bash
# Builds the Debian package from an already built tree and checks it: its control fields and
# files, lintian (no errors), and the binary of the extracted tree serving /health on loopback.
# Installing it into a fresh Debian (debootstrap) would take minutes: the extracted tree stands in.
# Usage: check_deb.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
deb="$build/varnhold_${version}_amd64.deb"
work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check_deb: $*" >&2; exit 1; }

rm -f "$deb"
(cd "$build" && cpack -G DEB >/dev/null)
[[ -f $deb ]] || fail "cpack made no $deb"

info=$(dpkg-deb --info "$deb")
grep -q '^ Package: varnhold$' <<<"$info" || fail "no Package field: $info"
grep -q "^ Version: $version\$" <<<"$info" || fail "wrong version: $info"
depends=$(grep '^ Depends:' <<<"$info") || fail "no Depends field"
# Computed by dpkg-shlibdeps from what the binary links, plus adduser for postinst.
for dep in adduser libc6 libcurl4 libsqlite3-0 libssl3 libyaml-0-2 libnghttp2-14; do
  grep -q "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
[[ $(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles) == /etc/varnhold/config.yaml ]] ||
  fail "config.yaml is not the conffile"

contents=$(dpkg-deb --contents "$deb")
for file in ./usr/bin/varnhold ./etc/varnhold/config.yaml ./lib/systemd/system/varnhold.service \
  ./usr/lib/systemd/user/varnhold.service ./usr/share/doc/varnhold/copyright; do
  grep -q " $file\$" <<<"$contents" || fail "$file missing: $contents"
done

# Errors fail the check; warnings (no manual page, ...) are printed only.
lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reported errors"

dpkg-deb -x "$deb" "$work/root"
unit="$work/root/lib/systemd/system/varnhold.service"
for line in 'User=varnhold' 'StateDirectory=varnhold' 'CacheDirectory=varnhold' 'NoNewPrivileges=yes' \
  'ProtectSystem=strict' 'ProtectHome=yes' 'PrivateTmp=yes' 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX'; do
  grep -qx "$line" "$unit" || fail "the system unit lacks $line"
done
cmp -s "$work/root/etc/varnhold/config.yaml" "$(dirname "$0")/../../config/default.yaml" ||
  fail "/etc/varnhold/config.yaml is not config/default.yaml"

# The packaged configuration, on a free loopback port.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sed "s/^  bind: .*/  bind: \"127.0.0.1:$port\"/" "$work/root/etc/varnhold/config.yaml" >"$work/config.yaml"
(cd "$work" && exec "$work/root/usr/bin/varnhold" --config "$work/config.yaml") >"$work/out.log" 2>&1 &
server_pid=$!
for _ in $(seq 50); do
  if body=$(curl -fsS --noproxy '*' "http://127.0.0.1:$port/health" 2>/dev/null); then
    grep -q '"status"' <<<"$body" || fail "unexpected /health answer: $body"
    echo "check_deb: $deb passed (/health: $body)"
    exit 0
  fi
  kill -0 "$server_pid" 2>/dev/null || fail "the extracted binary exited: $(cat "$work/out.log")"
  sleep 0.2
done
fail "no /health answer on port $port: $(cat "$work/out.log")"
