#!/usr/bin/env bash
# Installs the Debian packages Varnhold builds, tests and benchmarks with.
# Idempotent: packages already present are skipped; apt runs only when something is missing.
set -euo pipefail

build_pkgs=(
  build-essential cmake pkg-config ninja-build
  libboost1.81-dev libboost-url1.81-dev libnghttp2-dev libcurl4-openssl-dev libssl-dev libyaml-dev
  rapidjson-dev libcli11-dev libfmt-dev libicu-dev prometheus-cpp-dev libsqlite3-dev libmimalloc-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libvips-dev libtesseract-dev tesseract-ocr-eng libxxhash-dev
)
test_pkgs=(curl nghttp2-client iproute2 util-linux python3 chromium lintian dpkg-dev)
# Benchmarks: load generators and the nginx yardstick.
bench_pkgs=(nginx-light wrk nghttp2-client curl python3 procps valgrind)
# Continuous integration: the fuzzing compiler and its runtime.
ci_pkgs=(clang-19 libclang-rt-19-dev)

want=("${build_pkgs[@]}")
for mode in "$@"; do
  case "$mode" in
    --test) want+=("${test_pkgs[@]}") ;;
    --bench) want+=("${bench_pkgs[@]}") ;;
    --ci) want+=("${test_pkgs[@]}" "${ci_pkgs[@]}") ;;
    *) echo "install-deps: unknown option $mode (use --test, --bench, --ci)" >&2; exit 2 ;;
  esac
done
# The end-to-end test with the Node.js client needs node and npm; a machine that already has
# them (possibly from another source) keeps its own.
if [[ " $* " == *" --test "* || " $* " == *" --ci "* ]]; then
  command -v node >/dev/null 2>&1 || want+=(nodejs)
  command -v npm >/dev/null 2>&1 || want+=(npm)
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
