#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Idempotent: quiet and quick when everything is present; apt-get update only runs when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config lld
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libyaml-dev libsimdjson-dev nlohmann-json3-dev libre2-dev zlib1g-dev
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev libfmt-dev libxxhash-dev
  libgoogle-perftools-dev libhiredis-dev librdkafka-dev libmosquitto-dev
  libc-ares-dev duktape-dev liblmdb-dev libjemalloc-dev libdeflate-dev libcctz-dev tzdata
  libpsl-dev publicsuffix python3-prometheus-client
  redis-server mosquitto kcat microsocks
  curl procps python3 gzip time clang-format openssl bsdutils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
