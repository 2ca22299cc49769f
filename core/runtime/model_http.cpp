/*
 * Builds model POST requests and turns HTTP statuses and broken transfers into RuntimeError::Http
 * values. LimitedBody gathers an error body up to a byte cap.
 */
#include "core/runtime/model_http.hpp"

#include <fmt/format.h>

#include "core/runtime/client.hpp"
#include "core/unicode.hpp"

namespace tavro {
namespace {

// Counted in code points by first_code_points, not in bytes.
constexpr std::size_t ERROR_BODY_CHARS = 300;

}  // namespace

platform::HttpRequest model_request(std::string url, std::string_view api_key, std::string body,
                                    std::chrono::milliseconds idle_timeout) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Authorization", fmt::format("Bearer {}", api_key)},
                     {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.connect_timeout = MODEL_CONNECT_TIMEOUT;
  request.idle_timeout = idle_timeout;
  request.no_proxy = true;
  return request;
}

std::expected<void, RuntimeError> check_http_status(long status, std::string_view body) {
  if (status == 200) return {};
  return std::unexpected(http_status_error(status, body));
}

RuntimeError http_status_error(long status, std::string_view body) {
  // A body that is not valid UTF-8 is replaced by an empty view before it is cut, so only the
  // status remains in the message.
  const std::string_view text = is_valid_utf8(body) ? body : std::string_view();
  return RuntimeError::Http{
      fmt::format("HTTP {}: {}", status, first_code_points(text, ERROR_BODY_CHARS))};
}

RuntimeError transfer_error(long status_seen, const platform::HttpError& error) {
  if (status_seen != 0) {
    // An empty body is passed because the broken transfer left the body unusable. A status of 200
    // passes the check and falls through to the transport's message.
    if (auto ok = check_http_status(status_seen, {}); !ok) return std::move(ok.error());
  }
  return RuntimeError::Http{error.message};
}

bool LimitedBody::append(std::string_view piece) {
  // A piece that lands exactly on the limit is kept whole and does not count as cut. With a limit
  // of 10, 8 bytes held and a 5-byte piece, 2 bytes are appended and cut_ is set.
  if (body_.size() + piece.size() > limit_) {
    body_.append(piece.substr(0, limit_ - body_.size()));
    cut_ = true;
    return false;
  }
  body_.append(piece);
  return true;
}

std::string_view LimitedBody::text() const {
  return cut_ ? without_cut_character(body_) : std::string_view(body_);
}

}  // namespace tavro
