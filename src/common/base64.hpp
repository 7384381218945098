#pragma once
// Base64 (RFC 4648, section 4: the standard alphabet, padded with "="), for
// HTTP Basic credentials.

#include <string>
#include <string_view>

namespace vesk {

std::string base64Encode(std::string_view bytes);

}  // namespace vesk
