#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, and the browser tests' npm
# packages; only what is missing. Idempotent: a second run installs nothing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config dpkg-dev lintian
  libboost1.81-dev zlib1g-dev libcurl4-openssl-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest
  clang libclang-rt-14-dev
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node may come from elsewhere than Debian (whose nodejs and npm would then clash with it), so
# the commands are asked for, not the packages.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests' packages, from their lock file, whenever it differs from what was installed.
# A failure here leaves the browser tests to fail and report it; it does not stop a build.
browser="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/browser"
stamp="$browser/node_modules/.installed-lock.json"
if ! cmp -s "$browser/package-lock.json" "$stamp"; then
  echo "install-deps: npm ci in tests/browser"
  if npm ci --prefix "$browser" --no-audit --no-fund --loglevel=error; then
    cp "$browser/package-lock.json" "$stamp"
  else
    echo "install-deps: npm ci failed; the browser tests cannot run" >&2
  fi
fi
