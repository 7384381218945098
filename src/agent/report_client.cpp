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

namespace {

HttpRequest reportRequest(const std::string& url) {
  HttpRequest request;
  request.Method = "POST";
  request.URL = url;
  request.Headers = {"Content-Type: application/json", "Accept-Encoding: gzip"};
  request.HeaderTimeout = kReportTimeout;
  return request;
}

}  // namespace

Expected<void> ReportClient::post(const std::string& url, std::string document) {
  HttpRequest request = reportRequest(url);
  request.Body = std::move(document);
  // No proxy (ProxyFor stays empty) and the answer's body is never read
  // (OnBody stays null): the server's answer is not ours to look at.
  auto answer = impl_->transport.exchange(request);
  if (!answer) return answer.error();
  return {};
}

Expected<void> ReportClient::post(const std::string& url, ReportBody& body) {
  HttpRequest request = reportRequest(url);
  HttpBodyStream stream;
  stream.Size = body.size();
  stream.Rewind = [&body] { body.rewind(); };
  stream.Read = [&body](char* out, std::size_t room) { return body.read(out, room); };
  request.BodyStream = &stream;
  auto answer = impl_->transport.exchange(request);
  if (!answer) return answer.error();
  return {};
}

}  // namespace vesk
