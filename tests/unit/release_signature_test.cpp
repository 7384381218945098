#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "agent/release_signature.hpp"
#include "signing_test_support.hpp"

namespace vesk {
namespace {

using testing::makeSigningKey;
using testing::signRelease;
using testing::thisMachineElf;

std::string withMachine(std::string elf, std::uint16_t machine) {
  std::memcpy(elf.data() + offsetof(Elf64_Ehdr, e_machine), &machine, sizeof machine);
  return elf;
}

std::string withType(std::string elf, std::uint16_t type) {
  std::memcpy(elf.data() + offsetof(Elf64_Ehdr, e_type), &type, sizeof type);
  return elf;
}

std::string withIdent(std::string elf, int index, unsigned char value) {
  elf[static_cast<std::size_t>(index)] = static_cast<char>(value);
  return elf;
}

Expected<std::size_t> verify(const std::string& bytes, const std::string& pem) {
  return verifyRelease(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), pem);
}

TEST(VerifyRelease, AcceptsOnlyAuthenticBuildsForThisMachine) {
  const auto key = makeSigningKey();
  const auto otherKey = makeSigningKey();
  const std::string elf = thisMachineElf();
  const std::uint16_t foreignMachine = withMachine(elf, EM_X86_64) == elf ? EM_AARCH64 : EM_X86_64;
  const unsigned char foreignClass = elf[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
  const unsigned char foreignData = elf[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;

  std::string flippedSignature = signRelease(key, elf);
  flippedSignature[elf.size() + 5] ^= 0x01;
  std::string changedExe = signRelease(key, elf);
  changedExe[100] ^= 0x01;
  std::string cutSignature = signRelease(key, elf);
  cutSignature.erase(elf.size() + 10, 1);
  const std::string noMarker = signRelease(key, elf).substr(0, elf.size() + kReleaseSignatureBytes);

  struct Case {
    const char* name;
    std::string bytes;
    std::string pem;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"good", signRelease(key, elf), key.publicPem, nullptr},
      {"signature bit flipped", flippedSignature, key.publicPem,
       "the release signature does not match the built-in update signing key"},
      {"executable changed after signing", changedExe, key.publicPem,
       "the release signature does not match the built-in update signing key"},
      {"signed by another key", signRelease(otherKey, elf), key.publicPem,
       "the release signature does not match the built-in update signing key"},
      {"trailer one byte short", cutSignature, key.publicPem,
       "the release signature does not match the built-in update signing key"},
      {"unsigned", elf, key.publicPem, "the download carries no release signature"},
      {"marker missing", noMarker, key.publicPem, "the download carries no release signature"},
      {"only a marker", std::string(kReleaseMarker), key.publicPem, "the download carries no release signature"},
      {"empty", "", key.publicPem, "the download carries no release signature"},
      {"no key built in", signRelease(key, elf), "", "no update signing key is built into this agent"},
      {"key not PEM", signRelease(key, elf), "not a key", "the built-in update signing key is not a PEM public key"},
      {"signed text", signRelease(key, std::string(200, 'x')), key.publicPem, "the release is not an ELF executable"},
      {"other machine", signRelease(key, withMachine(elf, foreignMachine)), key.publicPem, "the release is built for "},
      {"other class", signRelease(key, withIdent(elf, EI_CLASS, foreignClass)), key.publicPem,
       "-bit executable, this agent runs as "},
      {"other byte order", signRelease(key, withIdent(elf, EI_DATA, foreignData)), key.publicPem,
       "the release is an executable of the other byte order"},
      {"object file", signRelease(key, withType(elf, ET_REL)), key.publicPem,
       "the release is an ELF file of type 1, not an executable"},
      {"header cut short", signRelease(key, elf.substr(0, 20)), key.publicPem, "the release's ELF header is cut short"},
  };
  for (const auto& c : cases) {
    auto result = verify(c.bytes, c.pem);
    if (c.error == nullptr) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().Message;
      EXPECT_EQ(*result, elf.size()) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_NE(result.error().Message.find(c.error), std::string::npos) << c.name << ": " << result.error().Message;
    }
  }
}

TEST(VerifyRelease, RefusesAKeyOfAnotherKind) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                         EVP_PKEY_free);
  ASSERT_TRUE(ec);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  ASSERT_EQ(PEM_write_bio_PUBKEY(bio.get(), ec.get()), 1);
  char* text = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &text);
  const auto key = makeSigningKey();
  auto result = verify(signRelease(key, thisMachineElf()), std::string(text, static_cast<std::size_t>(n)));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message, "the built-in update signing key is not an Ed25519 key");
}

}  // namespace
}  // namespace vesk
