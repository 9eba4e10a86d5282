#!/bin/sh
# Renders the window icon from emblem.svg into the PNG sizes the shell embeds.
# Needs ImageMagick. Run from anywhere; the PNGs are written beside this script.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
for size in 16 24 32 48 64 128 256; do
  # Drawn at four times the size and scaled down, so small sizes keep clean edges.
  density=$((72 * size * 4 / 256))
  convert -background none -density "$density" "$here/emblem.svg" \
    -resize "${size}x${size}" -strip -depth 8 \
    -define png:exclude-chunks=date,time "PNG32:$here/icon-$size.png"
done
