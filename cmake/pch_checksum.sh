#!/usr/bin/env bash
# Runs the compile of clang's precompiled header for the test programs, then writes
# <header>.pch.sum beside it: what the compile cache hashes for each test file in place of the
# header itself (ccache's pch_external_checksum). Clang writes the absolute path of every file
# it read into the header, so two clones never build the same bytes; the sum names only what
# decides the header's contents: the compile's options and the text of every file it read,
# with the source folder left out, so a clone in another folder gets the same sum.
#   cmake/pch_checksum.sh <source folder> <compiler> <launcher and compile command...>
set -euo pipefail
root="$1"; compiler="$2"; shift 2

output="" depfile="" previous="" options=() seen_compiler=0
for arg in "$@"; do
  case "$previous" in
    -o) output="$arg" ;;
    -MF) depfile="$arg" ;;
  esac
  previous="$arg"
  # The launcher's settings before the compiler (the cache's folder) are no part of the header.
  if ((seen_compiler)); then options+=("${arg//"$root"/@}"); fi
  if [[ "$arg" == "$compiler" ]]; then seen_compiler=1; fi
done

# The compile that also builds the program beside the header leaves no sum.
if [[ "$output" != *.pch ]]; then
  exec "$@"
fi

# No sum outlives the header it was written for, even when the compile fails.
rm -f "$output.sum"
"$@"
[[ -n "$depfile" && -f "$depfile" ]] || { echo "$0: no dependency file for $output" >&2; exit 1; }

# Every file named after the rule's target, one a line (make syntax: escaped spaces, and a
# backslash at the end of a continued line).
files=()
while IFS= read -r file; do
  [[ -n "$file" ]] && files+=("$file")
done < <(sed -e 's/\\$//' -e 's/\\ /\x01/g' "$depfile" | tr -s ' \t' '\n\n' | sed -e '0,/:$/d' -e 's/\x01/ /g')
((${#files[@]})) || { echo "$0: $depfile names no files" >&2; exit 1; }

# The files CMake writes in the build folder (the wrapper that includes the header) name the
# source folder in their text too.
generated=() sources=()
for file in "${files[@]}"; do
  if [[ "$file" != /* && "$file" != ../* || "$file" == "$PWD"/* ]]; then generated+=("$file"); else sources+=("$file"); fi
done
{
  printf '%s\n' "${options[@]}"
  {
    for file in "${generated[@]}"; do
      printf '%s  %s\n' "$(sed "s|$root|@|g" "$file" | sha256sum | cut -d' ' -f1)" "$file"
    done
    ((${#sources[@]} == 0)) || sha256sum -- "${sources[@]}"
  } | while IFS= read -r line; do printf '%s\n' "${line//"$root"/@}"; done | LC_ALL=C sort -k2
} | sha256sum >"$output.sum.tmp"
mv -f "$output.sum.tmp" "$output.sum"
