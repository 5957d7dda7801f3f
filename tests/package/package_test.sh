#!/usr/bin/env bash
# Builds the Debian package with scripts/package, installs it on this machine with dpkg, runs
# the installed executable, then removes the package: the files made beside the executable
# (corvane.json, the host key, a lockout ledger) must stay, unchanged, and are removed here
# afterwards. Needs root and dpkg. A machine that has a Corvane in /opt/corvane, or the
# package installed, is left alone; whatever happens, the test leaves neither behind.
set -euo pipefail
cd "$(dirname "$0")/../.."

skip() {
  echo "skipped: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
package_state() { dpkg-query -W -f='${db:Status-Status}' corvane 2>/dev/null || true; }

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
command -v dpkg >/dev/null && command -v dpkg-deb >/dev/null || skip "dpkg is not available"
state=$(package_state)
[ -z "$state" ] || [ "$state" = not-installed ] || skip "the corvane package is on this machine ($state)"
dir=/opt/corvane
[ ! -e "$dir" ] || skip "$dir exists and is not this test's"

cleanup() {
  [ -z "$(package_state)" ] || [ "$(package_state)" = not-installed ] || dpkg -P corvane >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT

out=$(./scripts/package) || fail "scripts/package: $out"
deb=${out##*$'\n'}
echo "built $deb"

# What the package declares: the libraries found by dpkg-shlibdeps, and no maintainer script
# that could start or register anything.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libc6 libssh-4 libssl3 libcurl4 libstdc++6; do
  [[ "$depends" == *"$library ("* ]] || fail "Depends does not name $library"
done
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
[ "$control" = "control md5sums " ] || fail "control archive holds more than control and md5sums: $control"

dpkg -i "$deb" >/dev/null
[ "$(package_state)" = installed ] || fail "dpkg -i did not install the package"
[ -x "$dir/corvane" ] || fail "$dir/corvane is not there"
[ -f /usr/share/doc/corvane/README.md ] || fail "the README is not there"

# The version that the executable prints is the package's.
[ "$("$dir/corvane" --version)" = "Corvane $(dpkg-query -W -f='${Version}' corvane)" ] ||
  fail "corvane --version says $("$dir/corvane" --version)"
# Log lines come first on standard output; the name is the last line.
[ "$("$dir/corvane" name | tail -n 1)" = Corvane ] || fail "corvane name did not print Corvane"
[ -f "$dir/corvane.json" ] || fail "corvane name did not make $dir/corvane.json"
# The host key, made by the operator, and a ledger made by the lockout command.
mkdir "$dir/key"
ssh-keygen -q -t ed25519 -N '' -f "$dir/key/sftp_rsa"
"$dir/corvane" ips add 192.0.2.7 >/dev/null
[ -f "$dir/log/192.0.2.7.log" ] || fail "corvane ips add did not make its ledger"

made=$(cd "$dir" && find . -type f ! -path ./corvane | sort)
sums=$(cd "$dir" && echo "$made" | xargs sha256sum)
echo "made beside the executable:" $made

dpkg -r corvane >/dev/null 2>&1
state=$(package_state)
[ -z "$state" ] || [ "$state" = not-installed ] || fail "after dpkg -r the package is $state"
[ ! -e "$dir/corvane" ] || fail "dpkg -r left the executable"
[ ! -e /usr/share/doc/corvane ] || fail "dpkg -r left /usr/share/doc/corvane"
(cd "$dir" && echo "$sums" | sha256sum --quiet -c) || fail "dpkg -r removed or changed files it had not installed"

# Removing exactly what was made leaves nothing: neither the package nor the program left
# anything else.
(cd "$dir" && echo "$made" | xargs rm)
find "$dir" -depth -type d -exec rmdir {} + || fail "$dir holds more than was made: $(find "$dir")"
echo "passed"
