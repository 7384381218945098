// A download is anybody's bytes until its signature says otherwise. Bytes
// never verify against a key nobody signed them with; bytes signed with the
// key verify exactly when they are an executable for this machine; and one
// changed byte anywhere undoes the signature.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "agent/release_signature.hpp"

namespace {

// An Ed25519 public key whose private half was thrown away.
constexpr std::string_view kForeignKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAyrS0Wa/lT2OCUsMxjbZQJeS3WIU7ODjQdipq/KWXQ2U=\n"
    "-----END PUBLIC KEY-----\n";

struct Signer {
  EVP_PKEY* Key = nullptr;
  std::string PublicPem;

  Signer() {
    Key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO* bio = BIO_new(BIO_s_mem());
    if (Key == nullptr || bio == nullptr || PEM_write_bio_PUBKEY(bio, Key) != 1) std::abort();
    char* text = nullptr;
    const long n = BIO_get_mem_data(bio, &text);
    PublicPem.assign(text, static_cast<std::size_t>(n));
    BIO_free(bio);
  }

  std::string sign(std::string_view message) const {
    unsigned char sig[vesk::kReleaseSignatureBytes];
    std::size_t len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, Key) != 1 ||
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        len != sizeof sig) {
      std::abort();
    }
    EVP_MD_CTX_free(ctx);
    return std::string(message) + std::string(reinterpret_cast<const char*>(sig), len) +
           std::string(vesk::kReleaseMarker);
  }
};

vesk::Expected<std::size_t> verify(std::string_view bytes, std::string_view pem) {
  return vesk::verifyRelease(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), pem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  if (verify(input, kForeignKey)) std::abort();
  if (verify(input, signer.PublicPem)) std::abort();  // the fuzzer cannot sign
  if (verify(input, "") || verify(input, input)) std::abort();
  (void)vesk::checkElfForThisMachine(data, size);

  // Reading a key costs about a millisecond, so each input takes one of the
  // three checks below that need one, as its last byte says.
  switch (size == 0 ? 0 : data[size - 1] % 3) {
    case 0: {
      const std::string marked = std::string(input) + std::string(vesk::kReleaseMarker);
      if (verify(marked, kForeignKey)) std::abort();
      break;
    }
    case 1: {
      // The input as the executable of a genuinely signed release.
      const auto verified = verify(signer.sign(input), signer.PublicPem);
      if (verified.ok() != vesk::checkElfForThisMachine(data, size).ok()) std::abort();
      if (verified && *verified != size) std::abort();
      break;
    }
    default: {
      // One byte changed, wherever the input's first bytes point.
      std::string tampered = signer.sign(input);
      const std::size_t at = (size >= 2 ? static_cast<std::size_t>(data[0]) << 8 | data[1] : 0) % tampered.size();
      tampered[at] = static_cast<char>(tampered[at] ^ (data[size - 1] | 1));
      if (verify(tampered, signer.PublicPem)) std::abort();
      break;
    }
  }
  return 0;
}
