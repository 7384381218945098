#include "agent/report_client.hpp"

namespace vesk {

// Placeholder until the HTTP transport lands.
struct ReportClient::Impl {};
ReportClient::ReportClient() : impl_(std::make_unique<Impl>()) {}
ReportClient::~ReportClient() = default;
Expected<void> ReportClient::post(const std::string& url, const std::string&) {
  return Error{"Post \"" + url + "\": not implemented"};
}

}  // namespace vesk
