#include "agent/report_client.hpp"

#include <chrono>

#include "agent/build_config.hpp"
#include "common/http_transport.hpp"

namespace vesk {

struct ReportClient::Impl {
  HttpTransport transport{agentProduct()};
};

ReportClient::ReportClient() : impl_(std::make_unique<Impl>()) {}
ReportClient::~ReportClient() = default;

Expected<void> ReportClient::post(const std::string& url, std::string document) {
  HttpRequest request;
  request.Method = "POST";
  request.URL = url;
  request.Body = std::move(document);
  request.Headers = {"Content-Type: application/json", "Accept-Encoding: gzip"};
  request.HeaderTimeout = kReportTimeout;
  // No proxy (ProxyFor stays empty) and the answer's body is never read
  // (OnBody stays null): the server's answer is not ours to look at.
  auto answer = impl_->transport.exchange(request);
  if (!answer) return answer.error();
  return {};
}

}  // namespace vesk
