#include "platform/http/http.hpp"

#include <curl/curl.h>

#include <exception>

namespace tavro::platform {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  const StopCheck* stop = nullptr;
  bool stopped = false;
  // What a sink or stop check threw. It must not unwind through libcurl's C frames:
  // the transfer is aborted, the handle cleaned up, and then it is thrown again.
  std::exception_ptr thrown;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  try {
    if (transfer->stop != nullptr && *transfer->stop && (*transfer->stop)()) {
      transfer->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (transfer->sink != nullptr && *transfer->sink) {
      long status = 0;
      curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
      if (!(*transfer->sink)(status, std::string_view(data, bytes))) {
        transfer->stopped = true;
        return CURL_WRITEFUNC_ERROR;
      }
    }
  } catch (...) {
    transfer->thrown = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    if (transfer->stop != nullptr && *transfer->stop && (*transfer->stop)()) {
      transfer->stopped = true;
      return 1;
    }
  } catch (...) {
    transfer->thrown = std::current_exception();
    return 1;
  }
  return 0;
}

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlTransport() override { curl_global_cleanup(); }

  std::expected<HttpOutcome, HttpError> send(const HttpRequest& request, const BodySink& sink,
                                             const StopCheck& stop) override {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return std::unexpected(HttpError{"curl_easy_init failed"});
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    // curl would otherwise send "Expect: 100-continue" for larger bodies and wait.
    headers = curl_slist_append(headers, "Expect:");

    Transfer transfer{curl, &sink, &stop, false, nullptr};
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    if (request.no_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (request.connect_timeout.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(request.connect_timeout.count()));
    }
    if (request.total_timeout.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    }
    if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (transfer.thrown) std::rethrow_exception(transfer.thrown);
    if (transfer.stopped) return HttpOutcome{status, true};
    if (code != CURLE_OK) {
      return std::unexpected(
          HttpError{error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code))});
    }
    return HttpOutcome{status, false};
  }
};

}  // namespace

std::shared_ptr<HttpTransport> curl_transport() {
  static const std::shared_ptr<HttpTransport> transport = std::make_shared<CurlTransport>();
  return transport;
}

std::expected<HttpResponse, HttpError> fetch(HttpTransport& transport, const HttpRequest& request,
                                             std::size_t max_body) {
  HttpResponse response;
  auto outcome =
      transport.send(request,
                     [&](long, std::string_view piece) {
                       if (response.body.size() + piece.size() > max_body) {
                         response.body.append(piece.substr(0, max_body - response.body.size()));
                         response.truncated = true;
                         return false;
                       }
                       response.body.append(piece);
                       return true;
                     },
                     {});
  if (!outcome) return std::unexpected(outcome.error());
  response.status = outcome->status;
  return response;
}

}  // namespace tavro::platform
