#!/bin/sh
# Installs every Debian package that building, testing and the demo need. Run as root.
set -e
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  cmake ninja-build g++ pkg-config ca-certificates \
  zlib1g-dev libdeflate-dev libssl-dev libsodium-dev libcurl4-openssl-dev libzstd-dev \
  libboost-json1.81-dev libfmt-dev libcli11-dev libgtest-dev libgmock-dev unicode-data \
  openssl zip unzip zstd python3 tmux nginx-light procps git clang-format clang-tidy-16 \
  clang-16 libclang-rt-16-dev rclone \
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 libgnutls30 \
  librsvg2-bin imagemagick icoutils osslsigncode xvfb xdotool x11-apps
