#!/bin/sh
# Gives an ELF file of this platform a version resource: the resource script is compiled into
# a resource-only PE image, which goes into the file's ".kova_rsrc" section (replacing one it
# has), as the layer's resource reader expects.
# Usage: add_version_resource.sh <resource script> <ELF file> <work folder>
set -eu
rc=$1 elf=$2 work=$3
mkdir -p "$work"
base="$work/$(basename "$elf").res"
x86_64-w64-mingw32-windres --preprocessor=cpp -i "$rc" -o "$base.o"
x86_64-w64-mingw32-ld --dll -e 0 -o "$base.dll" "$base.o"
objcopy --remove-section .kova_rsrc --add-section .kova_rsrc="$base.dll" "$elf" "$elf.tmp.$$"
chmod 755 "$elf.tmp.$$"
mv "$elf.tmp.$$" "$elf"
rm -f "$base.o" "$base.dll"
