#!/usr/bin/env bash
# Runs one compile through ccache with every path of the source and build folders written
# relative to the build folder, the source folder through the link `.kova-source` in it:
#   cmake/ccache_launcher.sh <source folder> <build folder> <ccache> <compiler and arguments...>
# ccache makes a path relative only along real paths from the folder a compile runs in, so a
# build folder outside the checkout (or reached through a link to one) named the sources by
# other paths than a build folder inside it, and the same sources missed. Through the link
# every build folder, wherever it is and of whichever clone, names every file alike.
# CMake's unity batches and the test programs' header wrapper include sources by absolute
# path; each compile reads a copy beside them that includes them through the link instead.
set -uo pipefail
source_dir="$1" build_dir="$2"; shift 2
given=("$@")

# The compile as it was given, its paths inside the source folder made relative by ccache.
plain() {
  export CCACHE_BASEDIR="$source_dir"
  exec "${given[@]}"
}

# A compile that runs anywhere but the top of its build folder keeps the paths it was given.
[[ . -ef "$build_dir" && .kova-source -ef "$source_dir" ]] || plain

# clang's precompiled header records the absolute path of every file it read: it stays built
# in each folder from the paths it was given (cmake/test_programs.cmake).
previous=""
for argument in "$@"; do
  [[ "$previous" == -o && "$argument" == *.pch ]] && plain
  previous="$argument"
done

# Sets `text` to <text> with <folder> as a whole path component (followed by "/", "=" or the
# end) replaced by <name>. No subshells: this runs for every argument of every compile.
relative() {
  local folder="$2" name="$3"
  text="${1//"$folder/"/"$name/"}"
  text="${text//"$folder="/"$name="}"
  if [[ "$text" == *"$folder" ]]; then text="${text%"$folder"}$name"; fi
}

# Sets `up` to the way from the folder of <file> (relative to the build folder) up to it.
climb() {
  local folder="${1#./}"
  folder="${folder%/*}"
  up=""
  [[ "${1#./}" == */* ]] || return 0
  local IFS=/ part
  for part in $folder; do up+="../"; done
}

# Sets `copy` to the copy of the generated <file> (relative) that includes sources through the
# link, written only when its text changes, atomically since compiles in parallel read it.
relative_copy() {
  local file="$1" line lines=() wanted=()
  copy="${file%.*}.kova.${file##*.}"
  climb "$file"
  local top="${up%/}"
  top="${top:-.}"
  mapfile -t lines <"$file" || return 1
  for line in "${lines[@]}"; do
    relative "$line" "$build_dir" "$top"
    relative "$text" "$source_dir" "${up}.kova-source"
    wanted+=("$text")
  done
  lines=()
  [[ -f "$copy" ]] && mapfile -t lines <"$copy"
  if [[ "${lines[*]-}" != "${wanted[*]-}" || ${#lines[@]} != ${#wanted[@]} ]]; then
    printf '%s\n' "${wanted[@]}" >"$copy.$$" && mv -f "$copy.$$" "$copy" || return 1
  fi
  # What the compile reads through the copy keeps the name it has in the other compiles.
  extra+=("-ffile-prefix-map=${file%/*}/${up}.kova-source=.")
}

# Sets `text` to <path> named relative to the build folder (the build folder first: it may lie
# inside the source folder).
relative_path() {
  relative "$1" "$build_dir" .
  relative "$text" "$source_dir" .kova-source
}

# Only the paths the compiler reads or writes change: the input, the output, the folders and
# files it includes. Other arguments keep their text, a path in a macro's value too.
arguments=("$1"); shift
extra=() previous="" output=""
for argument in "$@"; do
  case "$previous" in
    -I|-isystem|-iquote|-idirafter|-include|-imacros|-include-pch|-o|-MF|-MT|-MQ)
      relative_path "$argument"
      [[ "$previous" == -o ]] && output="$text"
      arguments+=("$text")
      previous="$argument"
      continue ;;
  esac
  case "$argument" in
    # The map for the debug information and __FILE__ stays for any file still included by
    # absolute path, and maps the link's paths the same way.
    -ffile-prefix-map=*|-fdebug-prefix-map=*|-fmacro-prefix-map=*)
      relative "$argument" "$source_dir" .kova-source
      arguments+=("$argument" "$text") ;;
    -I/*|-iquote/*|-isystem/*|-idirafter/*)
      local_flag="${argument%%/*}"
      relative_path "${argument#"$local_flag"}"
      arguments+=("$local_flag$text") ;;
    -*) arguments+=("$argument") ;;
    *)
      relative_path "$argument"
      arguments+=("$text") ;;
  esac
  previous="$argument"
done

# The generated files, now named relative to the build folder.
for i in "${!arguments[@]}"; do
  argument="${arguments[i]}"
  if [[ "$argument" == ./*/Unity/unity_*.c* && "$argument" != *.kova.* && -f "$argument" ]]; then
    relative_copy "$argument" || plain
    arguments[i]="$copy"
  elif [[ "${arguments[i-1]-}" == -include && "$argument" == ./*/cmake_pch.h* && "$argument" != *.kova.* ]]; then
    # The header's compile writes the copy and names its own output for it; the test files
    # then take the copy, and the header by the name beside it.
    if [[ "${output#./}" == "${argument#./}.gch" ]]; then
      relative_copy "$argument" || plain
      [[ -L "$copy.gch" ]] || ln -sfn "${argument##*/}.gch" "$copy.gch" || plain
    else
      copy="${argument%.*}.kova.${argument##*.}"
      [[ -f "$copy" && -L "$copy.gch" ]] || plain
    fi
    arguments[i]="$copy"
  fi
done
unset CCACHE_BASEDIR
exec "${arguments[@]}" "${extra[@]}"
