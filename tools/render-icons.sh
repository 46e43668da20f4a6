#!/usr/bin/env bash
# Renders the program icon (packaging/icons/quilvorn.svg) as the PNG sizes of the hicolor theme,
# packaging/icons/quilvorn-<size>.png, which are kept in the tree so that building the package
# needs no SVG renderer. Run it after changing the SVG; it needs rsvg-convert (librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v rsvg-convert >/dev/null || {
  echo "render-icons.sh: rsvg-convert is missing (apt-get install librsvg2-bin)" >&2
  exit 1
}
for size in 16 22 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" packaging/icons/quilvorn.svg -o "packaging/icons/quilvorn-$size.png"
  echo "wrote packaging/icons/quilvorn-$size.png"
done
