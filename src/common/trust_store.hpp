#pragma once
// Where the CAs that TLS trusts are found. A static executable's OpenSSL only
// knows the paths of the distribution it was built on, so the usual places of
// every major distribution are searched, as their own tools do.

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct TrustStore {
  std::string CAFile;  // a PEM bundle; empty: none
  std::string CADir;   // a hashed certificate directory; empty: none
};

// The cause of every HTTPS request on a host without a trust store.
inline constexpr std::string_view kNoTrustStoreCause =
    "no trusted CA certificates: no system CA bundle or directory found (set SSL_CERT_FILE or SSL_CERT_DIR)";

// SSL_CERT_FILE / SSL_CERT_DIR when either is set (they replace the system's
// store, so a private CA can be trusted); otherwise the first bundle that
// exists, then the first directory. `root` prefixes the system paths (tests).
std::optional<TrustStore> findTrustStore(std::string_view root = "");

}  // namespace vesk
