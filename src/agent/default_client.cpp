#include "agent/default_client.hpp"

namespace vesk {

// Placeholder until the update client lands.
Expected<HttpAnswer> defaultClientGet(const std::string& url, const GetOptions&) {
  return Error{"Get \"" + url + "\": not implemented"};
}

}  // namespace vesk
