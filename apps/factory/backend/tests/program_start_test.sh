#!/bin/sh
# The program's start when it cannot build its window: status 101 and the fatal message, and
# no files in the shared temporary directory when it has no HOME.
# usage: program_start_test.sh PROGRAM
set -u
program=$1
failed=0
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT

# expect STATUS TEXT COMMAND...: the command ends with STATUS and its standard error holds TEXT.
expect() {
  status=$1 text=$2
  shift 2
  "$@" >"$scratch/out" 2>"$scratch/err"
  got=$?
  if [ "$got" -ne "$status" ]; then
    echo "FAIL: $* ended with status $got, not $status" >&2
    cat "$scratch/err" >&2
    failed=1
  elif ! grep -qF -- "$text" "$scratch/err"; then
    echo "FAIL: $* did not write \"$text\" to standard error:" >&2
    cat "$scratch/err" >&2
    failed=1
  fi
}

expect 101 "error while running KX40B Factory: no display" \
  env -u DISPLAY -u WAYLAND_DISPLAY "$program"

# Without HOME the log goes to the account's home or nowhere, never to the temporary directory.
mkdir "$scratch/tmp"
expect 101 "error while running KX40B Factory" \
  env -u DISPLAY -u WAYLAND_DISPLAY -u HOME -u XDG_DATA_HOME TMPDIR="$scratch/tmp" "$program"
if [ -n "$(ls -A "$scratch/tmp")" ]; then
  echo "FAIL: files were left in TMPDIR without HOME:" >&2
  ls -AR "$scratch/tmp" >&2
  failed=1
fi

exit $failed
