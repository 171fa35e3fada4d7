#!/bin/sh
# Rebuilds icons/texture.png and icons/Quavel.png from code and icons/quavel.svg.
# Usage: scripts/make_images.sh [contact-sheet.png]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++17 -O2 -fPIC -o "$tmp/make_images" "$root/scripts/make_images/make_images.cpp" \
  $(pkg-config --cflags --libs Qt6Gui Qt6Svg)
QT_QPA_PLATFORM=offscreen "$tmp/make_images" "$root/icons" "$@"
