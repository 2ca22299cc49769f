// The text a user reads for a transfer that libcurl could not complete.
//
// Thread-safe: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace tavro::platform::detail {

// Swedish for what a user meets (a name that cannot be looked up, a refused or timed-out
// connection, TLS and certificate failures, a server that closed or broke the connection,
// a cut body), followed after a colon by libcurl's own description (`library_detail`, its
// error buffer) when that says more than the code's fixed text: the host and port, the
// time waited, the certificate's problem. Any other code keeps libcurl's text alone, as
// precise as it gets for a fault a user does not meet. `code` is a CURLcode; an empty
// `library_detail` stands for the code's fixed text.
[[nodiscard]] std::string transfer_error_text(int code, std::string_view library_detail);

}  // namespace tavro::platform::detail
