/*
 * Checks a downloaded release before it is used. verifyRelease finds the trailer and verifies the
 * Ed25519 signature with the built-in public key; only then does checkElfForThisMachine compare
 * the executable's ELF header with the constants that describe this build. OpenSSL objects are
 * held in unique_ptrs with small deleters, and the thread's OpenSSL error queue is cleared after
 * each call that may fill it. Every failure comes back as an Error whose text is the reason.
 */
#include "agent/release_signature.hpp"

#include <elf.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace vesk {

namespace {

// What the running agent was built as; a release must match it, or the
// restarted service would not even start.
#if defined(__x86_64__)
constexpr std::uint16_t kThisMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kThisMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr std::uint16_t kThisMachine = EM_386;
#elif defined(__arm__)
constexpr std::uint16_t kThisMachine = EM_ARM;
#elif defined(__riscv)
constexpr std::uint16_t kThisMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr std::uint16_t kThisMachine = EM_PPC64;
#elif defined(__s390x__)
constexpr std::uint16_t kThisMachine = EM_S390;
#elif defined(__mips__)
constexpr std::uint16_t kThisMachine = EM_MIPS;
#else
#error "unknown machine: add its EM_ value"
#endif
// Word size and byte order of this build, compared with the release's e_ident bytes: a 64-bit
// little-endian agent needs ELFCLASS64 and ELFDATA2LSB.
constexpr unsigned char kThisClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kThisData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Deleters, so each OpenSSL object is freed on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Parses the PEM text into a key and accepts only Ed25519, because the caller verifies a raw
// 64-byte signature with no digest.
Expected<std::unique_ptr<EVP_PKEY, PkeyFree>> loadPublicKey(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error{"cannot read the built-in update signing key: out of memory"};
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // Leftovers in the thread's OpenSSL error queue would show up in libcurl's
  // next TLS failure text.
  ERR_clear_error();
  if (!key) return Error{"the built-in update signing key is not a PEM public key"};
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return Error{"the built-in update signing key is not an Ed25519 key"};
  }
  return key;
}

std::string machineName(std::uint16_t machine) {
  switch (machine) {
    case EM_X86_64:
      return "x86-64";
    case EM_AARCH64:
      return "aarch64";
    case EM_386:
      return "i386";
    case EM_ARM:
      return "arm";
    case EM_RISCV:
      return "riscv";
    case EM_PPC64:
      return "ppc64";
    case EM_S390:
      return "s390";
    case EM_MIPS:
      return "mips";
    default:
      // An unlisted machine is shown as "machine " and its decimal e_machine value, so the error
      // still names it.
      return "machine " + std::to_string(machine);
  }
}

}  // namespace

Expected<void> checkElfForThisMachine(const unsigned char* data, std::size_t size) {
  // The magic is compared only once the size covers e_ident, so a short download is never read
  // past its end.
  if (size < EI_NIDENT || std::memcmp(data, ELFMAG, SELFMAG) != 0) {
    return Error{"the release is not an ELF executable"};
  }
  if (data[EI_CLASS] != kThisClass) {
    return Error{std::string("the release is a ") + (data[EI_CLASS] == ELFCLASS64 ? "64" : "32") +
                 "-bit executable, this agent runs as " + (kThisClass == ELFCLASS64 ? "64" : "32") + "-bit"};
  }
  if (data[EI_DATA] != kThisData) {
    return Error{"the release is an executable of the other byte order"};
  }
  // Elf64_Ehdr is 64 bytes and Elf32_Ehdr 52; e_type and e_machine lie within both, so this bound
  // covers the reads below.
  const std::size_t headerSize = kThisClass == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (size < headerSize) return Error{"the release's ELF header is cut short"};
  // e_type and e_machine sit at the same offsets in both classes, in the
  // file's byte order, which was just found to be ours.
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
  // memcpy rather than a cast, since the buffer makes no alignment promise for a 16-bit read.
  std::memcpy(&type, data + offsetof(Elf64_Ehdr, e_type), sizeof type);
  std::memcpy(&machine, data + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
  // ET_DYN is accepted as well, because position-independent executables carry that type.
  if (type != ET_EXEC && type != ET_DYN) {
    return Error{"the release is an ELF file of type " + std::to_string(type) + ", not an executable"};
  }
  if (machine != kThisMachine) {
    return Error{"the release is built for " + machineName(machine) + ", this agent runs on " +
                 machineName(kThisMachine)};
  }
  return {};
}

// For a 1000-byte download, bytes 0 to 927 are the executable, 928 to 991 the signature and 992 to
// 999 the marker, so 928 is returned.
Expected<std::size_t> verifyRelease(const unsigned char* data, std::size_t size, std::string_view publicKeyPem) {
  // With an empty key no signature can be checked, so every release is refused.
  if (publicKeyPem.empty()) return Error{"no update signing key is built into this agent"};
  // A download shorter than 72 bytes cannot hold the trailer; this test also keeps the marker
  // comparison inside the buffer.
  if (size < kReleaseTrailerBytes ||
      std::memcmp(data + size - kReleaseMarker.size(), kReleaseMarker.data(), kReleaseMarker.size()) != 0) {
    return Error{"the download carries no release signature"};
  }
  auto key = loadPublicKey(publicKeyPem);
  if (!key) return key.error();

  const std::size_t exeLength = size - kReleaseTrailerBytes;
  const unsigned char* signature = data + exeLength;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 signs the message itself: no digest, and one call over all of it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    ERR_clear_error();
    return Error{"cannot set up the signature check"};
  }
  // The signature covers only the bytes before it; the trailer itself is not signed.
  const int verified = EVP_DigestVerify(ctx.get(), signature, kReleaseSignatureBytes, data, exeLength);
  ERR_clear_error();
  if (verified != 1) {
    return Error{"the release signature does not match the built-in update signing key"};
  }
  // The ELF header is examined only after the signature holds, and only in the executable's bytes,
  // with the trailer cut off.
  if (auto elf = checkElfForThisMachine(data, exeLength); !elf) return elf.error();
  return exeLength;
}

}  // namespace vesk
