#!/usr/bin/env bash
# Installs every Debian package named in scripts/deps/*.txt that is not installed yet.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
want=()
for list in "$here"/deps/*.txt; do
  while read -r pkg _; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    want+=("$pkg")
  done <"$list"
done
missing=()
for pkg in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
# Foreign-architecture packages need their architecture enabled first.
for pkg in "${missing[@]}"; do
  case "$pkg" in *:armhf) dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf ;; esac
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
