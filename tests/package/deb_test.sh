#!/usr/bin/env bash
# The Debian package from scripts/package: its files, its dependencies (the
# libraries the tool links and nothing else), lintian without errors, and an
# install into a scratch dpkg root whose updater runs, then its removal.
# Parts that need a missing tool are skipped with the reason (exit 77 after
# the rest has run).
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1 src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0 skipped=0
fail() { echo "FAIL: $*" >&2; failed=1; }
skip() { echo "SKIP: $*"; skipped=1; }

for tool in dpkg-deb dpkg-shlibdeps cpack; do
  command -v $tool >/dev/null || { echo "SKIP: $tool not installed"; exit 77; }
done

deb=$("$src/scripts/package" "$build" "$tmp/out" 2>"$tmp/package.log" | tail -n 1)
[ -f "$deb" ] || { cat "$tmp/package.log" >&2; echo "FAIL: scripts/package made no package" >&2; exit 1; }

expected=$(printf '%s\n' usr/bin/updater usr/lib/udev/rules.d/70-corvel.rules \
  usr/share/man/man1/updater.1.gz usr/share/doc/updater/copyright \
  usr/share/doc/updater/changelog.Debian.gz | sort)
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort)
[ "$actual" = "$expected" ] || fail "package files differ:
$(diff <(echo "$expected") <(echo "$actual"))"

[ "$(dpkg-deb -f "$deb" Package)" = updater ] || fail "package name is not updater"

# Depends: every library the tool links, and only libraries of the C/C++
# run time and of the ones the tool is built on.
allowed=" libc6 libstdc++6 libgcc-s1 libcurl4 zlib1g libisal2 libusb-1.0-0 libhidapi-hidraw0 libczmq4 libzmq5 libudev1 "
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*)//; s/[[:space:]]//g; s/:.*//' | grep -v '^$')
for name in $names; do
  [[ "$allowed" == *" $name "* ]] || fail "unexpected dependency $name (Depends: $depends)"
done
# czmq is loaded on first use rather than linked (runs that never use ZeroMQ do not pay for
# loading it), so no library check below sees it.
grep -qw libczmq4 <<<"$names" || fail "libczmq4 is not a dependency (Depends: $depends)"
dpkg-deb -x "$deb" "$tmp/x"
# readelf's output is read whole before it is searched: `grep -q` stops at the first match, and
# under pipefail the writer's SIGPIPE would then count as a failure.
dynamic=$(readelf -d "$tmp/x/usr/bin/updater")
grep -q "NEEDED.*libczmq" <<<"$dynamic" && fail "updater loads czmq at start"
for lib in $(ldd "$tmp/x/usr/bin/updater" | awk '$3 ~ /^\// {print $3}'); do
  grep -q "NEEDED.*\[$(basename "$lib")\]" <<<"$dynamic" || continue
  owner=$(dpkg -S "$(readlink -f "$lib")" 2>/dev/null | head -n 1 | cut -d: -f1)
  [ -z "$owner" ] && owner=$(dpkg -S "$lib" 2>/dev/null | head -n 1 | cut -d: -f1)
  [ -n "$owner" ] || { fail "no package owns $lib"; continue; }
  grep -qw -- "$owner" <<<"$names" || fail "$lib ($owner) is linked but not a dependency"
done

# Hardening of the packaged binary: PIE, full RELRO with immediate binding, stack protector,
# fortified libc calls. hardening-check (devscripts) when it is there; the same facts from
# readelf otherwise. Control-flow integrity is not asked for: the distribution's C start files
# carry no CET property, so no binary linked here (the distribution's own included) gets it.
bin=$tmp/x/usr/bin/updater
if command -v hardening-check >/dev/null; then
  hardening-check --nocfprotection "$bin" >"$tmp/hardening" 2>&1 || fail "hardening-check fails:
$(cat "$tmp/hardening")"
else
  symbols=$(readelf --dyn-syms -W "$bin")
  grep -q 'Type:.*DYN' <<<"$(readelf -h "$bin")" || fail "updater is not a position-independent executable"
  grep -q GNU_RELRO <<<"$(readelf -l "$bin")" || fail "updater has no RELRO segment"
  grep -Eq 'BIND_NOW|FLAGS.*NOW' <<<"$(readelf -d "$bin")" || fail "updater is not linked with -z now"
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "updater has no stack protector"
  grep -Eq '__[a-z0-9_]+_chk@' <<<"$symbols" || fail "updater has no fortified calls"
fi

if command -v lintian >/dev/null; then
  lintian --fail-on error "$deb" >"$tmp/lintian" 2>&1
  rc=$?
  if [ $rc -ne 0 ] || grep -q '^E: ' "$tmp/lintian"; then
    fail "lintian reports errors (exit $rc):
$(cat "$tmp/lintian")"
  fi
  grep -q 'hardening' "$tmp/lintian" && fail "lintian reports hardening tags:
$(grep hardening "$tmp/lintian")"
else
  skip "lintian not installed: package not linted"
fi

# Install into a scratch dpkg database, run the tool from it, remove it.
dpkg_as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v fakeroot >/dev/null; then dpkg_as_root=(fakeroot); else dpkg_as_root=(none); fi
fi
if [ "${dpkg_as_root[0]:-}" = none ]; then
  skip "neither root nor fakeroot: package not installed"
else
  r=$tmp/scratch
  mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/var/log"
  touch "$r/var/lib/dpkg/status" "$r/var/lib/dpkg/available"
  # The scratch database knows none of the libraries; the host provides them.
  dpkg=("${dpkg_as_root[@]}" dpkg --root="$r" --force-depends --force-not-root --force-script-chrootless)
  if "${dpkg[@]}" -i "$deb" >"$tmp/dpkg.log" 2>&1; then
    mkdir -p "$tmp/home"
    HOME=$tmp/home "$r/usr/bin/updater" --help >/dev/null 2>"$tmp/err" || fail "installed updater --help failed"
    grep -q '^Application Usage:' "$tmp/err" || fail "installed updater --help printed no usage"
    [ -f "$r/usr/lib/udev/rules.d/70-corvel.rules" ] || fail "udev rule not installed"
    "${dpkg[@]}" -r updater >>"$tmp/dpkg.log" 2>&1 || fail "dpkg -r failed: $(cat "$tmp/dpkg.log")"
    [ ! -e "$r/usr/bin/updater" ] && [ ! -e "$r/usr/lib/udev/rules.d/70-corvel.rules" ] ||
      fail "files left after removal"
  else
    fail "dpkg -i failed: $(cat "$tmp/dpkg.log")"
  fi
fi

[ $failed -eq 0 ] && [ $skipped -ne 0 ] && exit 77
exit $failed
