#!/usr/bin/env bash
# The static check can fail: a clang-tidy that is missing, that crashes, or
# that reports a finding each fail `lint.sh tidy`; a clean run passes.
#   lint_test.sh SOURCE_DIR
set -uo pipefail
src=${1:?source folder}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
mkdir -p "$work/build" "$work/build-win" "$work/bin"
echo '[]' >"$work/build/compile_commands.json"
echo '[]' >"$work/build-win/compile_commands.json"
# A PATH with every program of this machine but clang-tidy.
for d in /usr/local/bin /usr/bin /bin; do
  for f in "$d"/*; do
    name=${f##*/}
    [[ $name == clang-tidy* ]] && continue
    [ -e "$work/bin/$name" ] || ln -s "$f" "$work/bin/$name"
  done
done

lint() { # lint CLANG-TIDY-SCRIPT-BODY: prints the output, returns the status
  if [ -n "$1" ]; then
    printf '#!/bin/sh\n%s\n' "$1" >"$work/bin/clang-tidy"
    chmod +x "$work/bin/clang-tidy"
  else
    rm -f "$work/bin/clang-tidy"
  fi
  PATH=$work/bin ORVUP_LINT_BUILD=$work/build ORVUP_LINT_BUILD_WIN=$work/build-win \
    bash "$src/tools/lint.sh" tidy 2>&1
}

# case | clang-tidy's body (empty: none on PATH) | expected status | a piece of the output
while IFS='|' read -r name body want expected; do
  out=$(lint "$body")
  rc=$?
  if { [ "$want" = 0 ] && [ $rc -ne 0 ]; } || { [ "$want" != 0 ] && [ $rc -eq 0 ]; }; then
    echo "FAIL: $name: exit status $rc"; echo "$out"; failed=1
  elif [[ $out != *"$expected"* ]]; then
    echo "FAIL: $name: expected output containing: $expected"; echo "  got: $out"; failed=1
  fi
done <<'EOT'
absent||1|clang-tidy is not on PATH
crashes|kill -SEGV $$|1|clang-tidy failed
finding|echo "src/x.cpp:1:1: error: a finding [bugprone-x]"; exit 1|1|a finding [bugprone-x]
clean|exit 0|0|
EOT
[ $failed -eq 0 ] && echo "lint.sh fails on each kind of broken check and passes a clean one"
exit $failed
