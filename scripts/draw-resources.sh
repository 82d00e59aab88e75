#!/usr/bin/env bash
# Draws the pictures embedded in the program (src/ui/resources/) with ImageMagick.
# Every picture is our own drawing; run again after changing a drawing and commit
# the PNGs. The sizes are fixed: the screens lay out around them.
set -euo pipefail
cd "$(dirname "$0")/../src/ui/resources"

# Strip time stamps and other chunks so that a re-run gives the same bytes.
opts=(-depth 8 -define png:exclude-chunks=date,time,tEXt,zTXt -strip)

# Type 1 (Tessely 2.0): a hand-held ball prop, a dark shell with a ring of
# coloured LEDs and a short grip, 144 x 96.
convert -size 144x96 xc:none \
  -fill '#3a3a3a' -stroke '#8a8a8a' -strokewidth 2 -draw 'roundrectangle 14,40 56,56 6,6' \
  -fill '#1c1c1c' -stroke '#b0b0b0' -strokewidth 3 -draw 'circle 92,48 92,8' \
  -stroke none \
  -fill '#ff3b30' -draw 'circle 92,20 92,14' \
  -fill '#ff9500' -draw 'circle 112,28 112,22' \
  -fill '#ffcc00' -draw 'circle 120,48 120,42' \
  -fill '#34c759' -draw 'circle 112,68 112,62' \
  -fill '#00c7be' -draw 'circle 92,76 92,70' \
  -fill '#007aff' -draw 'circle 72,68 72,62' \
  -fill '#af52de' -draw 'circle 64,48 64,42' \
  -fill '#ff2d55' -draw 'circle 72,28 72,22' \
  -fill '#ffffff' -draw 'circle 92,48 92,41' \
  -fill '#5ac8fa' -draw 'circle 92,48 92,44' \
  "${opts[@]}" Tessely.png

# Type 2 (Orvane): a slim LED staff lying diagonally, its pixels in a rainbow
# run, with end caps, 140 x 93.
convert -size 140x93 xc:none \
  -stroke '#9a9a9a' -strokewidth 12 -draw 'line 14,80 126,13' \
  -stroke '#1e1e1e' -strokewidth 8 -draw 'line 14,80 126,13' \
  -stroke none -fill '#606060' -draw 'circle 14,80 14,73' -draw 'circle 126,13 126,6' \
  -fill '#ff3b30' -draw 'circle 28,72 28,69' \
  -fill '#ff9500' -draw 'circle 40,64 40,61' \
  -fill '#ffcc00' -draw 'circle 52,57 52,54' \
  -fill '#34c759' -draw 'circle 64,50 64,47' \
  -fill '#00c7be' -draw 'circle 76,43 76,40' \
  -fill '#007aff' -draw 'circle 88,36 88,33' \
  -fill '#5856d6' -draw 'circle 100,28 100,25' \
  -fill '#af52de' -draw 'circle 112,21 112,18' \
  "${opts[@]}" Vurn.png

# The program's icon: a glowing LED over a download arrow on a dark tile, 692 x 692.
convert -size 692x692 xc:none \
  -fill '#222222' -stroke '#32cd32' -strokewidth 16 -draw 'roundrectangle 24,24 668,668 96,96' \
  -stroke none -fill '#ffa500' -draw 'circle 346,250 346,110' \
  -fill '#ffd27f' -draw 'circle 346,250 346,170' \
  -fill '#ffffff' -draw 'circle 346,250 346,215' \
  -fill '#32cd32' -draw 'rectangle 316,410 376,520' \
  -draw 'polygon 246,510 446,510 346,610' \
  "${opts[@]}" icon.png

identify Tessely.png Vurn.png icon.png
