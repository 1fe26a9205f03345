#!/usr/bin/env bash
# Runs the browser tests inside a network namespace of their own that has only the loopback
# interface up: the gateway, its cameras and Chromium all run there, and nothing the browser
# sends can leave the machine. Exits 77 (CTest's skip) with the reason when Chromium, the npm
# packages or a network namespace are not to be had.
# Usage: tests/browser/run.sh [node --test options...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
chromium=${KAVREL_CHROMIUM:-/usr/bin/chromium}

skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}
[ -x "$chromium" ] || skip "no Chromium at $chromium (apt-get install chromium)"
command -v node >/dev/null || skip "no node (apt-get install nodejs)"
[ -d "$here/node_modules/puppeteer-core" ] ||
  skip "puppeteer-core is not installed (cd tests/browser && npm ci)"

# As root a namespace needs nothing more; elsewhere a user namespace maps the caller to root.
if [ -z "${KAVREL_IN_NETNS:-}" ]; then
  for how in "unshare --net" "unshare --user --map-root-user --net"; do
    if $how true 2>/dev/null; then
      KAVREL_IN_NETNS=1 exec $how -- "$0" "$@"
    fi
  done
  skip "no network namespace can be made here (unshare --net)"
fi
ip link set lo up 2>/dev/null || skip "the namespace's loopback cannot be brought up (ip link)"
cd "$here"
exec node --test "$@" gateway_page.test.mjs
