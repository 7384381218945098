#pragma once
// Release signing for the tests: keys made on the spot, and ELF bytes taken
// from this test binary itself, so they fit the machine the tests run on.

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "agent/release_signature.hpp"

namespace vesk::testing {

struct SigningKey {
  std::shared_ptr<EVP_PKEY> key;
  std::string publicPem;
};

inline SigningKey makeSigningKey() {
  std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!key) throw std::runtime_error("Ed25519 key generation failed");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) throw std::runtime_error("PEM export failed");
  char* text = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &text);
  return SigningKey{key, std::string(text, static_cast<std::size_t>(n))};
}

inline std::string signature(const SigningKey& k, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[kReleaseSignatureBytes];
  std::size_t len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
          1 ||
      len != sizeof sig) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return std::string(reinterpret_cast<const char*>(sig), len);
}

inline std::string signRelease(const SigningKey& k, const std::string& exe) {
  return exe + signature(k, exe) + std::string(kReleaseMarker);
}

// The first bytes of this test binary: a genuine ELF header for this machine.
inline std::string thisMachineElf() {
  std::string bytes(4096, '\0');
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open /proc/self/exe");
  const ssize_t n = ::read(fd, bytes.data(), bytes.size());
  ::close(fd);
  if (n < 64) throw std::runtime_error("short read of /proc/self/exe");
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

}  // namespace vesk::testing
