#!/usr/bin/env bash
# Builds the agent's HTTP stack once per checkout: a static libcurl from
# Debian's own curl source package (Debian's patches applied, checked by apt
# against the signed index), configured with only what the agent uses.
# Usage: build-curl.sh DEPS_DIR [ARCH]. Installs into DEPS_DIR/curl; every
# build tree of the checkout links that one copy. ARCH, a Debian architecture
# other than the machine's (arm64), cross-builds into DEPS_DIR/curl-ARCH
# against the libraries of DEPS_DIR/sysroot-ARCH (tools/fetch-sysroot.sh).
# A built copy is also kept per user (VESK_CACHE_DIR, default
# ~/.cache/vesk-agent), keyed by this script, the source package's version
# and the architecture, so that another checkout of the same script takes it
# instead of building again; a new Debian release of curl (a security fix)
# is built anew.
set -euo pipefail
deps=$(mkdir -p "$1" && cd "$1" && pwd)
native=$(dpkg --print-architecture)
arch=${2:-$native}
here=$(cd "$(dirname "$0")" && pwd)
cross=()
if [[ $arch == "$native" ]]; then
  prefix=$deps/curl
  name=curl
else
  prefix=$deps/curl-$arch
  name=curl-$arch
  sysroot=$deps/sysroot-$arch
  host=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  [[ -f $sysroot/.built ]] || { echo "libcurl: no $arch libraries in $sysroot (tools/fetch-sysroot.sh)" >&2; exit 1; }
  cross=(--host="$host" CC="$host-gcc"
         CPPFLAGS="-I$sysroot/usr/include -I$sysroot/usr/include/$triplet"
         LDFLAGS="-L$sysroot/usr/lib/$triplet"
         PKG_CONFIG_LIBDIR="$sysroot/usr/lib/$triplet/pkgconfig:$sysroot/usr/share/pkgconfig"
         PKG_CONFIG_SYSROOT_DIR="$sysroot")
fi

# A change of this script (its flags) rebuilds; otherwise the cache stands.
stamp_want=$(sha256sum "$here/build-curl.sh" | cut -d' ' -f1)
stamp_file=$prefix/.built
is_built() { [[ -f $stamp_file && $(cat "$stamp_file") == "$stamp_want" ]]; }
is_built && exit 0

# Build trees configure at the same time: one builds, the others wait.
exec 9>"$deps/$name.lock"
flock 9
is_built && exit 0

work=$deps/$name-work
rm -rf "$work" "$prefix"
mkdir -p "$work/apt/parts" "$work/apt/lists/partial" "$work/apt/cache" "$work/src"

# The machine's own suites and mirrors, as deb-src entries in a private list,
# so the machine's apt configuration and state stay untouched.
shopt -s nullglob
for f in /etc/apt/sources.list.d/*.sources; do
  sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$work/apt/parts/$(basename "$f")"
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -f $f ]] || continue
  sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$f" >"$work/apt/parts/$(basename "$f")"
done
shopt -u nullglob
apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work/apt/parts"
          -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
          -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=root")
apt-get "${apt_opts[@]}" -qq update
# Lines of "'URI' FILE SIZE HASH"; the file of the .dsc names the version.
dsc=$(apt-get "${apt_opts[@]}" -qq source --print-uris curl | awk '$2 ~ /^curl_.*\.dsc$/ { print $2; exit }')
[[ -n $dsc ]] || { echo "libcurl: no curl source package in the machine's apt sources" >&2; exit 1; }
version=${dsc#curl_}
version=${version%.dsc}
cache=${VESK_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/vesk-agent}/curl-$version-$arch-${stamp_want:0:16}
if [[ -f $cache/.built && $(cat "$cache/.built") == "$stamp_want" ]]; then
  cp -a "$cache" "$prefix"
  rm -rf "$work"
  echo "libcurl: curl $version for $arch as built before ($cache)"
  exit 0
fi

echo "libcurl: fetching Debian's curl source"
(cd "$work/src" && apt-get "${apt_opts[@]}" -qq source --download-only curl)
dsc=$work/src/$dsc
dpkg-source -x "$dsc" "$work/src/curl" >/dev/null

echo "libcurl: configuring and building $(basename "$dsc" .dsc) for $arch"
cd "$work/src/curl"
# netrc off: it would pull getpwnam, which needs glibc's NSS at run time.
# No OpenSSL configuration file is loaded: another distribution's could
# weaken or break TLS for a static executable.
./configure "${cross[@]}" --prefix="$prefix" --disable-shared --enable-static --with-pic \
  --with-openssl --enable-ares --enable-ipv6 --enable-proxy --enable-http \
  --disable-openssl-auto-load-config --disable-netrc \
  --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
  --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
  --disable-manual --disable-ntlm --disable-ntlm-wb --disable-kerberos-auth \
  --disable-negotiate-auth --disable-aws --disable-file --disable-ftp --disable-alt-svc \
  --disable-hsts --disable-cookies --disable-docs --disable-doh --disable-mime \
  --disable-dateparse --disable-progress-meter --disable-tls-srp --disable-unix-sockets \
  --disable-websockets --disable-headers-api --without-libpsl --without-nghttp2 --without-nghttp3 \
  --without-ngtcp2 --without-libidn2 --without-brotli --without-zstd --without-zlib \
  --without-librtmp --without-libssh2 --without-libssh --without-libgsasl --without-gssapi \
  --without-ca-bundle --without-ca-path --without-ca-fallback >"$work/configure.log" 2>&1 ||
  { tail -n 30 "$work/configure.log" >&2; exit 1; }
make -j "$(nproc)" -C lib >"$work/make.log" 2>&1 || { tail -n 30 "$work/make.log" >&2; exit 1; }
make -C lib install >/dev/null
make -C include install >/dev/null
grep -E '^ *(Protocols|Features):' "$work/configure.log" || true
echo "$stamp_want" >"$stamp_file"
rm -rf "$work"
# Kept for other checkouts when the cache can be written; copied whole
# before it is named, so a reader never sees half of it.
if mkdir -p "$(dirname "$cache")" 2>/dev/null; then
  tmp=$cache.tmp.$$
  if cp -a "$prefix" "$tmp" 2>/dev/null; then
    mv -T "$tmp" "$cache" 2>/dev/null || rm -rf "$tmp"
  else
    rm -rf "$tmp"
  fi
fi
