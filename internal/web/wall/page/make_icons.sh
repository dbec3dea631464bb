#!/usr/bin/env bash
# Remakes icon.png (512 px) and favicon.ico (a 32 px PNG in an ICO container) from icon.svg.
# Needs rsvg-convert (librsvg2-bin). The results are kept in the repository, so a build needs
# neither.
set -euo pipefail
cd "$(dirname "$0")"
rsvg-convert -w 512 -h 512 icon.svg -o icon.png
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
rsvg-convert -w 32 -h 32 icon.svg -o "$tmp"
python3 - "$tmp" favicon.ico <<'PY'
import struct, sys
png = open(sys.argv[1], "rb").read()
# ICONDIR, then one ICONDIRENTRY pointing at the PNG right after it (PNG entries: Windows Vista on).
ico = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 32, 32, 0, 0, 1, 32, len(png), 22)
open(sys.argv[2], "wb").write(ico + png)
PY
