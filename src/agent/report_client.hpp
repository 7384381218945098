#pragma once
// Posts report documents; built once and used by the report loop alone.

#include <memory>
#include <string>

#include "agent/report.hpp"
#include "common/expected.hpp"

namespace vesk {

class ReportClient {
 public:
  ReportClient();
  ~ReportClient();
  ReportClient(const ReportClient&) = delete;
  ReportClient& operator=(const ReportClient&) = delete;

  // One POST of `document` to `url`. Any answer, whatever its status, is
  // success; the error text reads `Post "URL": cause` (or `parse "URL": cause`).
  // The document is taken, not copied: on a busy host it is tens of megabytes.
  Expected<void> post(const std::string& url, std::string document);
  // The same request with the report written while it is sent.
  Expected<void> post(const std::string& url, ReportBody& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk
