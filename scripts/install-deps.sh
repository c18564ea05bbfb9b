#!/usr/bin/env bash
# Installs the Debian packages Varnhold builds, tests and benchmarks with.
# Idempotent: packages already present are skipped; apt runs only when something is missing.
set -euo pipefail

build_pkgs=(
  build-essential cmake pkg-config ninja-build
  libboost1.81-dev libnghttp2-dev libcurl4-openssl-dev libssl-dev libfyaml-dev
  rapidjson-dev libcli11-dev libfmt-dev libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
)
test_pkgs=(curl nghttp2-client iproute2 util-linux python3)

want=("${build_pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then
  want+=("${test_pkgs[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=()
if [[ $(id -u) -ne 0 ]]; then SUDO=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}" >&2
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
