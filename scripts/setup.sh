#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test BrindlexUpdater.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake pkg-config ccache git \
  juce-modules-source \
  libhidapi-dev libcurl4-gnutls-dev \
  libfreetype-dev libfontconfig-dev libx11-dev libxext-dev libxinerama-dev \
  libxrandr-dev libxcursor-dev libxcomposite-dev libxtst-dev libasound2-dev \
  libpng-dev libjpeg-dev zlib1g-dev \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  libcpp-httplib-dev libsodium-dev minisign \
  xvfb xauth xdotool imagemagick x11-utils \
  curl unzip zip fonts-dejavu-core tesseract-ocr tesseract-ocr-eng \
  clang clang-14 libclang-rt-14-dev \
  >/dev/null
