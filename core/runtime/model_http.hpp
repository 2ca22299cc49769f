// One model request over platform/http: its headers and limits, the status rule, and
// how a failed transfer or an error page becomes a RuntimeError
// (docs/formats/model-server.md).
//
// Threads: pure functions and a small per-call buffer; callable from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "platform/http/http.hpp"

namespace tavro {

// What is read of a body whose status is not 200.
inline constexpr std::size_t ERROR_BODY_LIMIT = 64 * 1024;

// A POST of a JSON body to `url` with the bearer key, the 3 s connection limit, the
// given idle limit and no proxy.
platform::HttpRequest model_request(std::string url, std::string_view api_key, std::string body,
                                    std::chrono::milliseconds idle_timeout);

// Status 200 passes; any other is Http "HTTP {status}: {first 300 characters of body}"
// (a body that is not UTF-8 counts as empty).
[[nodiscard]] std::expected<void, RuntimeError> check_http_status(long status,
                                                                  std::string_view body);

// The Http error of an error status and its body, in check_http_status's form.
RuntimeError http_status_error(long status, std::string_view body);

// A transfer that broke. Once an error status had arrived, the status is what counts,
// with its body unreadable and so empty; otherwise Http with the transport's text.
RuntimeError transfer_error(long status_seen, const platform::HttpError& error);

// A body gathered up to a byte limit.
class LimitedBody {
 public:
  explicit LimitedBody(std::size_t limit) : limit_(limit) {}
  // Appends what fits; false once the limit was reached (the rest is not wanted).
  bool append(std::string_view piece);
  bool cut() const { return cut_; }
  // The body; when cut, without a character that the cut split.
  std::string_view text() const;

 private:
  std::size_t limit_;
  std::string body_;
  bool cut_ = false;
};

}  // namespace tavro
