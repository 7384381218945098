#!/usr/bin/env bash
# Fetches Debian's static OpenSSL and c-ares of another architecture (the
# -dev packages of that architecture, checked by apt against the signed
# index) and unpacks them into DEPS_DIR/sysroot-ARCH for a cross build.
# Usage: fetch-sysroot.sh DEPS_DIR ARCH (a Debian architecture: arm64).
# The machine's apt and dpkg state and configuration stay untouched: the
# indexes and packages go through a private apt state, no architecture is
# added to dpkg, nothing is installed. On failure one line says what is
# missing and nothing is left behind.
set -euo pipefail
deps=$(mkdir -p "$1" && cd "$1" && pwd)
arch=$2
root=$deps/sysroot-$arch
here=$(cd "$(dirname "$0")" && pwd)
packages=(libssl-dev libc-ares-dev)

stamp_want=$(sha256sum "$here/fetch-sysroot.sh" | cut -d' ' -f1)
is_built() { [[ -f $root/.built && $(cat "$root/.built") == "$stamp_want" ]]; }
is_built && exit 0

exec 9>"$deps/sysroot-$arch.lock"
flock 9
is_built && exit 0

work=$deps/sysroot-$arch-work
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/apt/parts" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/debs" "$work/root"
: >"$work/apt/status"

fail() {  # one line for the caller, the details in the kept log
  local log=$deps/sysroot-$arch.log
  cp "$work/log" "$log" 2>/dev/null || true
  echo "$arch libraries: cannot fetch $* from the machine's apt sources (details: $log)" >&2
  exit 1
}

# The machine's suites and mirrors, in a private list, asked for the other
# architecture only (an entry limited to the machine's own is opened up).
shopt -s nullglob
for f in /etc/apt/sources.list.d/*.sources; do
  grep -viE '^Architectures:' "$f" >"$work/apt/parts/$(basename "$f")" || true
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f $f ]] || continue
  grep -E '^[[:space:]]*deb[[:space:]]' "$f" | sed -E 's/arch=[^] ]*//; s/\[[[:space:]]*\]//' >"$work/apt/parts/$(basename "$f")" || true
done
shopt -u nullglob
apt_opts=(-o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
          -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work/apt/parts"
          -o "Dir::State::Lists=$work/apt/lists" -o "Dir::State::status=$work/apt/status"
          -o "Dir::Cache=$work/apt/cache" -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
          -o "APT::Sandbox::User=root")
wanted=("${packages[@]/%/:$arch}")
apt-get "${apt_opts[@]}" -qq update >"$work/log" 2>&1 || fail "${wanted[*]}"
missing=()
for p in "${packages[@]}"; do
  (cd "$work/debs" && apt-get "${apt_opts[@]}" -qq download "$p") >>"$work/log" 2>&1 || missing+=("$p:$arch")
done
[[ ${#missing[@]} -eq 0 ]] || fail "${missing[*]}"

for deb in "$work"/debs/*.deb; do
  dpkg-deb -x "$deb" "$work/root"
  dpkg-deb -W --showformat='${Package}:${Architecture} ${Version}\n' "$deb" >>"$work/root/.packages"
done
# Static linking only: a shared library's link (into a package not fetched)
# must not be picked up instead of the archive.
find "$work/root" -name '*.so' -delete
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
for f in usr/include/openssl/ssl.h "usr/include/$triplet/openssl/configuration.h" usr/include/ares.h \
         "usr/lib/$triplet/libssl.a" "usr/lib/$triplet/libcrypto.a" "usr/lib/$triplet/libcares.a"; do
  [[ -f $work/root/$f ]] || fail "${wanted[*]} (no $f in them)"
done
echo "$stamp_want" >"$work/root/.built"
rm -rf "$root"
mv -T "$work/root" "$root"
echo "$arch libraries: $(paste -sd',' "$root/.packages" | sed 's/,/, /g')"
