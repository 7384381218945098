#include "agent/report_client.hpp"

#include <chrono>

#include "agent/build_config.hpp"
#include "common/http_transport.hpp"

namespace vesk {

struct ReportClient::Impl {
  HttpTransport transport;
};

ReportClient::ReportClient() : impl_(std::make_unique<Impl>()) {}
ReportClient::~ReportClient() = default;

Expected<void> ReportClient::post(const std::string& url, std::string document) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = std::move(document);
  request.headers = {"Content-Type: application/json", "Accept-Encoding: gzip"};
  request.headerTimeout = kReportTimeout;
  // No proxy (proxyFor stays empty) and the answer's body is never read
  // (onBody stays null): the server's answer is not ours to look at.
  auto answer = impl_->transport.exchange(request);
  if (!answer) return answer.error();
  return {};
}

}  // namespace vesk
