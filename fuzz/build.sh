#!/usr/bin/env bash
# Builds the libFuzzer targets fuzz/<name>_fuzz.cpp into build-fuzz/ with clang++-19 (libFuzzer,
# AddressSanitizer, UndefinedBehaviorSanitizer) and, given a number of seconds, runs each for that long.
#
#   fuzz/build.sh                 build every target
#   fuzz/build.sh 60              build, then run every target for 60 s
#   fuzz/build.sh 60 request_reader   only the named targets (name without _fuzz.cpp)
#
# A target tells what it needs in comment lines of its source (paths relative to the repository root):
#   // fuzz-sources: src/wire/*.cpp       sources compiled with it (globs allowed; default: none)
#   // fuzz-libs: -lfmt -licuuc           link flags (default: none)
#   // fuzz-corpus: fuzz/corpus/request   seed corpus (default: fuzz/corpus/<name>)
# Runs are repeatable: libFuzzer's seed is FUZZ_SEED (default 1; 0 picks a new one each run).
# The seed corpus is only read; inputs found while running go to build-fuzz/corpus/<name>/, crashes to
# build-fuzz/crashes/<name>/. The script ends non-zero when a build fails or a target finds a fault.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build-fuzz"
seconds="${1:-}"
[[ $# -gt 0 ]] && shift
cxx="${CXX_FUZZ:-clang++-19}"
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -fsanitize-ignorelist="$root/fuzz/sanitizer_ignore.txt"
       -I "$root/src" -I "$root/tests")

mkdir -p "$out"
cd "$root"

# The value of a "// fuzz-KEY:" line of a source file, or nothing.
directive() { sed -n "s|^// fuzz-$2:[[:space:]]*||p" "$1" | head -n 1; }

targets=()
if [[ $# -gt 0 ]]; then
  for name in "$@"; do targets+=("fuzz/${name}_fuzz.cpp"); done
else
  for file in fuzz/*_fuzz.cpp; do [[ -e "$file" ]] && targets+=("$file"); done
fi

status=0
for file in "${targets[@]}"; do
  name="$(basename "$file" _fuzz.cpp)"
  binary="$out/${name}_fuzz"
  # shellcheck disable=SC2206  # globs and flags are meant to split
  sources=($(directive "$file" sources))
  # shellcheck disable=SC2206
  libs=($(directive "$file" libs))
  echo "fuzz: building $name" >&2
  if ! "$cxx" "${flags[@]}" "$file" "${sources[@]}" "${libs[@]}" -o "$binary"; then
    echo "fuzz: build of $name failed" >&2
    status=1
    continue
  fi
  [[ -z "$seconds" ]] && continue
  seeds="$(directive "$file" corpus)"
  seeds="${seeds:-fuzz/corpus/$name}"
  mkdir -p "$out/corpus/$name" "$out/crashes/$name"
  echo "fuzz: running $name for ${seconds}s" >&2
  if ! "$binary" -seed="${FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$out/crashes/$name/" "$out/corpus/$name" "$seeds"; then
    echo "fuzz: $name found a fault; inputs in $out/crashes/$name/" >&2
    status=1
  fi
done
exit "$status"
