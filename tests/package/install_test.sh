#!/usr/bin/env bash
# `cmake --install` into a scratch DESTDIR: exactly the tool, its manual page
# and its udev rule are installed, the installed binary runs, the rule is
# well-formed and names the devices' ids.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1 src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

root=$tmp/root
DESTDIR=$root cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; echo "FAIL: cmake --install" >&2; exit 1; }

rule=usr/lib/udev/rules.d/70-corvel.rules
expected=$(printf '%s\n' usr/bin/updater usr/share/man/man1/updater.1 "$rule" | sort)
actual=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | sort)
[ "$actual" = "$expected" ] || fail "installed files differ (stand-ins must not be installed):
$(diff <(echo "$expected") <(echo "$actual"))"

mkdir -p "$tmp/home"
HOME=$tmp/home "$root/usr/bin/updater" --help >"$tmp/out" 2>"$tmp/err"
rc=$?
[ $rc -eq 0 ] || fail "installed updater --help exited $rc"
grep -q '^Application Usage:' "$tmp/err" || fail "installed updater --help printed no usage"

# The manual page covers every command and parameter of the usage text.
man=$root/usr/share/man/man1/updater.1
for opt in B L D G U J N OVERRIDE d b t f r s o i u X; do
  grep -q -- "\\\\-$opt\\b" "$man" || fail "manual page does not describe -$opt"
done
if command -v man >/dev/null; then
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$man" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "manual page has groff warnings: $warnings"
fi

# Syntax: udevadm verify where this udev has it, else our own check.
if udevadm verify --help >/dev/null 2>&1; then
  udevadm verify "$root/$rule" || fail "udevadm verify rejects the rule"
else
  echo "udevadm verify not available: checking the rule's syntax ourselves"
  "$src/tests/package/udev_rule_check.sh" "$root/$rule" || fail "the rule is not well-formed"
fi

vendor=$(sed -n 's/^#define CV_USB_VENDOR_ID 0x\([0-9A-Fa-f]\{4\}\).*/\1/p' \
  $(find "$src/common" -name cvDefs.h) | tr 'A-F' 'a-f')
[ -n "$vendor" ] || fail "CV_USB_VENDOR_ID not found in the sources"
rules=$(grep -v '^[[:space:]]*#' "$root/$rule")
want=(
  "SUBSYSTEM==\"usb\".*ATTR{idVendor}==\"$vendor\""
  'SUBSYSTEM=="usb".*ATTR{idVendor}=="1fc9", ATTR{idProduct}=="0130"'
  'SUBSYSTEM=="hidraw".*ATTRS{idVendor}=="1fc9", ATTRS{idProduct}=="0130"'
  'KERNEL=="corvel\.'
)
for pattern in "${want[@]}"; do
  line=$(grep -E -- "$pattern" <<<"$rules")
  [ -n "$line" ] || { fail "no rule matches [$pattern]"; continue; }
  for grant in 'TAG\+="uaccess"' 'GROUP="plugdev"' 'MODE="0660"'; do
    grep -Eq -- "$grant" <<<"$line" || fail "rule [$line] lacks $grant"
  done
done

exit $failed
