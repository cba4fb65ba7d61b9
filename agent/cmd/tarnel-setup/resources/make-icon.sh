#!/bin/sh
# Draws the setup's icon from its one source picture into a Windows icon file: images of 256,
# 64 and 48 pixels at 32 bits per pixel (the 256-pixel one PNG-compressed, as Windows keeps its
# largest images), and of 32, 24, 20 and 16 pixels at 8 bits per pixel, palette images whose
# transparency is the icon's mask.
# Usage: sh make-icon.sh SOURCE.svg OUT.ico
set -e
svg=$1
out=$2
work=$out.d
rm -rf "$work"
mkdir -p "$work"
for n in 256 64 48 32 24 20 16; do
  rsvg-convert -w "$n" -h "$n" "$svg" -o "$work/$n.png"
done
# A mask pixel is on or off: edge pixels at least half covered stay, the rest go, and the
# colours (at most 255, one palette entry left for the transparent one) fit the palette.
for n in 32 24 20 16; do
  convert "$work/$n.png" -channel A -threshold 50% +channel -colors 255 "PNG8:$work/$n-8.png"
done
icotool -c -o "$out" -r "$work/256.png" -b 32 "$work/64.png" -b 32 "$work/48.png" \
  -b 8 "$work/32-8.png" -b 8 "$work/24-8.png" -b 8 "$work/20-8.png" -b 8 "$work/16-8.png"
rm -rf "$work"
