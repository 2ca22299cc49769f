#!/usr/bin/env bash
# Installs everything the build and the tests need: the Debian packages listed in
# scripts/debian-packages.txt and, when ui/ has a lock file, the page's npm packages.
# Safe to run again: it installs only what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$here/debian-packages.txt" | grep -v '^$')
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f "$top/ui/package-lock.json" ] && command -v npm >/dev/null 2>&1; then
  stamp="$top/ui/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$top/ui/package-lock.json" -nt "$stamp" ]; then
    (cd "$top/ui" && npm ci --no-audit --no-fund)
  fi
fi
