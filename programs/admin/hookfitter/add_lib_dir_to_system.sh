#!/bin/sh
# Makes the shared libraries of the program directory's lib/ directory known
# to the dynamic linker, for the web server's modules installed in the target
# directory. Arguments: the lib directory, the target directory. Nothing to
# do when the program directory has no lib/ (its modules use the system's
# libraries alone).
set -eu
usage="usage: $(basename "$0") <lib directory> <target directory>"
case "${1:-}" in
  -h|--help)
    echo "$usage"
    exit 0
    ;;
  -*|'')
    if [ -n "${1:-}" ]; then why="unknown option $1"; else why="no lib directory given"; fi
    echo "$(basename "$0"): $why" >&2
    echo "$usage" >&2
    exit 2
    ;;
esac
if [ $# -ne 2 ]; then
  echo "$(basename "$0"): takes two directories" >&2
  echo "$usage" >&2
  exit 2
fi
lib_dir=$1
target=$2
if [ ! -d "$lib_dir" ]; then
  printf 'No library directory to add for %s\n' "$target"
  exit 0
fi
conf=/etc/ld.so.conf.d/vorn.conf
printf '%s\n' "$lib_dir" > "$conf"
ldconfig
