#!/usr/bin/env bash
# Installs, from Debian packages only, everything the build, the tests and the
# benchmarks need. Idempotent: when every package is present it does nothing.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build ccache make pkg-config git lld
  # libraries (CONVENTIONS.md, "Chosen libraries")
  zlib1g-dev libssl-dev libfmt-dev libspdlog-dev rapidjson-dev libvalijson-dev
  libre2-dev libcli11-dev libcurl4-openssl-dev libboost-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libssh2-1-dev libqpdf-dev libyaml-cpp-dev libplist-dev libplist++-dev uuid-dev
  librnp-dev libgpgme-dev libgit2-dev
  # raw deflate of whole zip entries and CRC-32 (base/zlib)
  libdeflate-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # test peers and the real tools the tests compare against
  python3 nodejs zip unzip openssl curl attr gnupg qpdf python3-thrift thrift-compiler python3-grpcio python3-grpc-tools python3-protobuf grpc-proto
  socat python3-websockets libnghttp2-dev python3-h2 python3-jsonschema libxml2-utils openssh-server openssh-client libplist-utils file poppler-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
