#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and `make run` need
# (libcurl is built from Debian's curl source by tools/build-curl.sh),
# and only those that are missing, so repeated runs cost a dpkg query.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  dpkg-dev libssl-dev libc-ares-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 openssl ca-certificates iproute2 procps
  systemd-container
)
# Extra sets for targets that are not part of the default build.
case "${1:-}" in
  bench) packages+=(hyperfine time) ;;
  fuzz) packages+=(clang libclang-rt-14-dev) ;;
  lint) packages+=(clang-format clang-tidy) ;;
  package) packages+=(dpkg-dev file) ;;
  # The arm64 release (cross-built) and its tests under emulation.
  arm64) packages+=(g++-aarch64-linux-gnu qemu-user-static) ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
