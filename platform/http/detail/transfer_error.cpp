/*
 * Builds the message for a failed libcurl transfer. Codes a user meets get a fixed Swedish phrase,
 * joined to libcurl's own wording when that wording says more. Every other code keeps libcurl's
 * wording alone.
 */
#include "platform/http/detail/transfer_error.hpp"

#include <curl/curl.h>

namespace tavro::platform::detail {
namespace {

// Several codes share one phrase: both HTTP/2 codes, the certificate checks and the TLS setup
// failures. nullptr means the code has no phrase.
const char* swedish_text(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return "adressens protokoll är inte tillåtet";
    case CURLE_URL_MALFORMAT: return "ogiltig adress";
    case CURLE_COULDNT_RESOLVE_PROXY: return "proxyserverns namn kunde inte slås upp";
    case CURLE_COULDNT_RESOLVE_HOST: return "serverns namn kunde inte slås upp";
    case CURLE_COULDNT_CONNECT: return "kunde inte ansluta till servern";
    case CURLE_WEIRD_SERVER_REPLY: return "servern gav ett oväntat svar";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "anslutningen bröts (fel i HTTP/2)";
    case CURLE_PARTIAL_FILE: return "anslutningen bröts innan hela svaret hade kommit";
    case CURLE_OUT_OF_MEMORY: return "slut på minne";
    case CURLE_OPERATION_TIMEDOUT: return "servern svarade inte inom tidsgränsen";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return "serverns certifikat kunde inte verifieras";
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE: return "de betrodda certifikaten kunde inte läsas";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED: return "en säker anslutning (TLS) kunde inte upprättas";
    case CURLE_GOT_NOTHING: return "servern stängde anslutningen utan att svara";
    case CURLE_SEND_ERROR: return "anslutningen bröts medan anropet skickades";
    case CURLE_RECV_ERROR: return "anslutningen bröts medan svaret togs emot";
    case CURLE_BAD_CONTENT_ENCODING: return "svarets komprimering kunde inte packas upp";
    case CURLE_PROXY: return "proxyservern släppte inte igenom anslutningen";
    default: return nullptr;
  }
}

}  // namespace

std::string transfer_error_text(int code, std::string_view library_detail) {
  const auto curl_code = static_cast<CURLcode>(code);
  // The code's fixed text has two uses: it replaces an empty error buffer, and it tells whether
  // the buffer adds anything.
  const std::string_view fixed = curl_easy_strerror(curl_code);
  const std::string_view detail = library_detail.empty() ? fixed : library_detail;
  const char* text = swedish_text(curl_code);
  // A code without a phrase returns libcurl's text unchanged, the buffer if it had one, else the
  // fixed text.
  if (text == nullptr) return std::string(detail);
  // Example: CURLE_COULDNT_CONNECT with an empty buffer gives the phrase alone. With a buffer
  // naming the host and port, it gives the phrase, ": " and that buffer.
  if (detail == fixed) return text;
  return std::string(text) + ": " + std::string(detail);
}

}  // namespace tavro::platform::detail
