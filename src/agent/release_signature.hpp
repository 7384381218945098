#pragma once
// Signed release builds: the executable's bytes, the 64-byte raw Ed25519
// signature over exactly those bytes, then the marker "VESKSIG1". The
// server keeps serving one file; the agent cuts the trailer off before use.

#include <cstddef>
#include <string_view>

#include "common/expected.hpp"

namespace vesk {

inline constexpr std::string_view kReleaseMarker = "VESKSIG1";
inline constexpr std::size_t kReleaseSignatureBytes = 64;
inline constexpr std::size_t kReleaseTrailerBytes = kReleaseSignatureBytes + kReleaseMarker.size();

// Checks a signed release against the trusted key (PEM text, empty: none):
// the marker, the signature over the executable's bytes, and that those bytes
// are an ELF executable for the machine and word size this agent runs on.
// Returns the executable's length; the error's message is the reason.
Expected<std::size_t> verifyRelease(const unsigned char* data, std::size_t size, std::string_view publicKeyPem);

// The ELF part of the check alone.
Expected<void> checkElfForThisMachine(const unsigned char* data, std::size_t size);

}  // namespace vesk
