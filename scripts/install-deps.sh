#!/usr/bin/env bash
# install-deps.sh [LIST...]: installs the Debian packages of scripts/deps/LIST.txt (every list
# when none is named) that are not installed yet. apt's own output goes to a log that is shown
# only when the installation fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=()
if (($#)); then
  for name in "$@"; do
    [[ -f "$here/deps/$name.txt" ]] || { echo "install-deps: no list scripts/deps/$name.txt" >&2; exit 2; }
    lists+=("$here/deps/$name.txt")
  done
else
  lists=("$here"/deps/*.txt)
fi
want=()
for list in "${lists[@]}"; do
  while read -r pkg _; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    want+=("$pkg")
  done <"$list"
done
missing=()
for pkg in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
((${#missing[@]})) || exit 0
# Foreign-architecture packages need their architecture enabled first.
for pkg in "${missing[@]}"; do
  case "$pkg" in *:armhf) dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf ;; esac
done
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp /tmp/install-deps.XXXXXX)
trap 'rm -f "$log"' EXIT
if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "install-deps: apt-get failed" >&2
  exit 1
fi
