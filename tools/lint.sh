#!/usr/bin/env bash
# Layout and static checks, as CI runs them:
#   lint.sh format   every C and C++ file of the repository laid out by clang-format
#   lint.sh tidy     clang-tidy (.clang-tidy) over the program's sources, the Linux
#                    ones with build/'s compile commands, the Windows ones with
#                    build-win/'s, parsed by clang as the mingw-w64 target
#   lint.sh          both
# ORVUP_LINT_BUILD and ORVUP_LINT_BUILD_WIN name other build folders than
# build/ and build-win/; CLANG_TIDY another clang-tidy than the one on PATH.
# Exits non-zero on any drift or finding. `clang-format -i FILE` mends layout.
set -uo pipefail
cd "$(dirname "$0")/.."
what=${1:-all}
failed=0

if [ "$what" = format ] || [ "$what" = all ]; then
  mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
  if ! clang-format --dry-run --Werror "${files[@]}"; then
    echo "lint: clang-format would change the files above (clang-format -i FILE)"
    failed=1
  fi
fi

tidy() { # tidy BUILD-DIR FILE... [-- EXTRA-ARGS...]
  local dir=$1
  shift
  local files=() extra=(--extra-arg=-Wno-unknown-warning-option)
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    files+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  for a in "$@"; do extra+=("--extra-arg=$a"); done
  if [ ! -f "$dir/compile_commands.json" ]; then
    echo "lint: $dir/compile_commands.json is missing: configure $dir first"
    return 1
  fi
  # One file at a time, two side by side: clang-tidy prints a file's
  # findings together. Its exit status is the verdict (every check is an
  # error): a finding, a file it cannot parse, a crash, or a clang-tidy that
  # is not there at all (xargs: 127) each fail the step.
  local log
  log=$(mktemp)
  printf '%s\n' "${files[@]}" |
    xargs -P 2 -I{} "$tidy_program" -p "$dir" --quiet "${extra[@]}" {} >"$log" 2>&1
  local rc=$?
  if [ $rc -ne 0 ]; then
    grep -v -E '^[0-9]+ (warning|error)s? (generated|treated as errors)\.$|^Suppressed [0-9]+ warnings' "$log"
    echo "lint: clang-tidy failed on $dir's sources (xargs exit status $rc)"
  fi
  rm -f "$log"
  return $rc
}

if [ "$what" = tidy ] || [ "$what" = all ]; then
  tidy_program=${CLANG_TIDY:-clang-tidy}
  if ! command -v "$tidy_program" >/dev/null; then
    echo "lint: $tidy_program is not on PATH (apt-get install clang-tidy): nothing was checked"
    exit 1
  fi
  mapfile -t linux_files < <(git ls-files 'src/*.cpp' | grep -v -- '-win32\.cpp$')
  mapfile -t win_files < <(git ls-files 'src/*-win32.cpp')
  tidy "${ORVUP_LINT_BUILD:-build}" "${linux_files[@]}" || failed=1
  # clang finds the mingw-w64 C++ headers only when told where they are.
  gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
  win_args=(--target=x86_64-w64-mingw32
    -isystem "$gcc_dir/include/c++" -isystem "$gcc_dir/include/c++/x86_64-w64-mingw32"
    -isystem "$gcc_dir/include/c++/backward" -isystem /usr/x86_64-w64-mingw32/include)
  tidy "${ORVUP_LINT_BUILD_WIN:-build-win}" "${win_files[@]}" -- "${win_args[@]}" || failed=1
  [ $failed -eq 0 ] || echo "lint: clang-tidy findings above"
fi
exit $failed
