#!/usr/bin/env bash
# Builds a signed update archive as the release service hands them out:
#   make_package.sh <component> <version> <out.zip> --pki <dir> --bin <build bin dir> [--date <DriverVer date>]
#                   [--pad <bytes>] [--files <count>]
# "app": KOVA.exe (the app stub) and kova_updater.exe (the development helper), both signed by
# the release signer, and a small ui folder; "engine": kova_engine.exe (the product engine,
# signed) and a version file; "driver": the package of make_driver_package.sh. Every program
# carries the version after its (random) padding, so that each cohort's files differ; "--files"
# adds that many small random ui assets to the app, a hundred to a folder. Prints
# "size <bytes> sha256 <hex>" for the fake service and the plan.
set -euo pipefail
component=$1 version=$2 out=$3
shift 3
here="$(cd "$(dirname "$0")" && pwd)"
pki="" bin="" date="04/01/2026" pad=0 files=0
while (($#)); do
  case "$1" in
    --pki) pki=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --date) date=$2; shift 2 ;;
    --pad) pad=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    *) echo "make_package: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ -n "$pki" && -n "$bin" ]] || { echo "make_package: --pki and --bin are needed" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage="$work/stage"
mkdir -p "$stage"

# A program of the cohort: the input without its debug sections, the version (and padding)
# appended, then signed.
program() {
  local in=$1 name=$2
  strip -o "$work/stripped" "$in"
  { cat "$work/stripped"; head -c "$pad" /dev/urandom; printf '\nKOVA-COHORT %s\n' "$version"; } > "$work/unsigned"
  "$here/../pki/sign_elf.sh" "$work/unsigned" "$stage/$name" "$pki/signing/release.pem" "$pki/signing/release.key"
}

case "$component" in
  app)
    program "$bin/sim/app_stub" KOVA.exe
    program "$bin/dev/kova_updater" kova_updater.exe
    mkdir -p "$stage/ui"
    printf '<!doctype html><title>KOVA %s</title>\n' "$version" > "$stage/ui/index.html"
    /usr/bin/python3 - "$stage/ui/assets" "$files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, "d%03d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "f%05d.txt" % i), "wb") as f:
        f.write(os.urandom(512 + (i * 37) % 3584).hex().encode()[:512 + (i * 37) % 3584])
PY
    ;;
  engine)
    program "$bin/product/kova_engine" kova_engine.exe
    printf '%s\n' "$version" > "$stage/engine-version.txt"
    ;;
  driver)
    "$here/../devnode/make_driver_package.sh" "$stage" "$version" "$date" --pki "$pki" --devnode "$bin/sim/devnode_standin" \
      --pad "$pad" >/dev/null
    ;;
  *) echo "make_package: unknown component $component" >&2; exit 2 ;;
esac

mkdir -p "$(dirname "$out")"
/usr/bin/python3 - "$stage" "$out.tmp.$$" <<'PY'
import os, sys, zipfile
stage, out = sys.argv[1], sys.argv[2]
# The fastest level: tests make their packages for every run, and a level-6 deflate of the
# programs took three times as long.
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    for root, dirs, files in os.walk(stage):
        dirs.sort()
        for name in sorted(files):
            full = os.path.join(root, name)
            z.write(full, os.path.relpath(full, stage))
PY
mv "$out.tmp.$$" "$out"
printf 'size %s sha256 %s\n' "$(wc -c < "$out" | tr -d ' ')" "$(sha256sum "$out" | cut -c1-64)"
