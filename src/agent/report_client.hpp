#pragma once
// Posts report documents; built once and used by the report loop alone.

#include <memory>
#include <string>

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
  Expected<void> post(const std::string& url, const std::string& document);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk
