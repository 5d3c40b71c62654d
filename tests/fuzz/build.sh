#!/usr/bin/env bash
# Builds the frame fuzzers (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)
# and the seed writer into OUT (default build/fuzz). Needs clang++ and the
# libFuzzer runtime (Debian: clang libclang-rt-14-dev).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build/fuzz}"
jobs="${JOBS:-2}"
mkdir -p "$out/obj"
cxx="${CXX:-clang++}"
blas_include=/usr/include/x86_64-linux-gnu/openblas-pthread
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -I"$root/src" -I"$root/tests/cpp" -isystem "$blas_include"
       -fsanitize=address,undefined -fno-sanitize-recover=all)
export cxx root out
export flags_str="${flags[*]}"
# The core, instrumented for coverage but without libFuzzer's main.
find "$root/src" -name '*.cpp' -not -path '*/python/*' | sort | xargs -P "$jobs" -I{} sh -c \
  'obj="$out/obj/$(echo "{}" | sed "s|$root/src/||; s|/|_|g").o"; $cxx $flags_str -fsanitize=fuzzer-no-link -c "{}" -o "$obj"'
rm -f "$out/libzelvo_fuzz.a"
ar rcs "$out/libzelvo_fuzz.a" "$out"/obj/*.o
for target in deserialize_fuzz structure_fuzz; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/tests/fuzz/$target.cpp" "$out/libzelvo_fuzz.a" -lopenblas \
    -o "$out/$target"
done
"$cxx" "${flags[@]}" "$root/tests/fuzz/make_seeds.cpp" "$out/libzelvo_fuzz.a" -lopenblas -o "$out/make_seeds"
echo "built $out/deserialize_fuzz, $out/structure_fuzz and $out/make_seeds"
