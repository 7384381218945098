/*
 * Chooses where TLS finds trusted CAs: the SSL_CERT_FILE and SSL_CERT_DIR environment variables
 * when either is set, otherwise the first listed bundle that stat finds as a regular file, then
 * the first listed directory.
 */
#include "common/trust_store.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace vesk {

namespace {

// Debian/Ubuntu, Fedora/RHEL, openSUSE, older RHEL, RHEL's extracted
// bundle, Alpine and the BSD-style path.
constexpr std::string_view kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr std::string_view kDirectories[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// stat follows symbolic links, so a link to a bundle counts as a regular file; a failed stat gives
// false.
bool hasType(const std::string& path, mode_t type) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

std::optional<TrustStore> findTrustStore(std::string_view root) {
  TrustStore fromEnv{envValue("SSL_CERT_FILE"), envValue("SSL_CERT_DIR")};
  // An environment value is returned unchecked, even if its path does not exist.
  if (!fromEnv.CAFile.empty() || !fromEnv.CADir.empty()) return fromEnv;
  for (auto bundle : kBundles) {
    // With root "/t", the last bundle is looked for at "/t/etc/ssl/cert.pem".
    std::string path = std::string(root) + std::string(bundle);
    if (hasType(path, S_IFREG)) return TrustStore{std::move(path), ""};
  }
  for (auto dir : kDirectories) {
    std::string path = std::string(root) + std::string(dir);
    if (hasType(path, S_IFDIR)) return TrustStore{"", std::move(path)};
  }
  return std::nullopt;
}

}  // namespace vesk
