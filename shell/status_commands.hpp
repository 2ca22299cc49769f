// The status view's two commands: get_status (the status report as JSON) and
// status_text (the same report as the Swedish diagnostic text the page copies).
//
// Both build the report with build_status_report, which counts rows and walks folders:
// the router runs them as tasks, off the main thread, each with its own share of the
// Service. A failed report is the error's display text, the same for both commands.
//
// Threads: any thread but the GTK main thread. Results belong to the caller.
#pragma once

#include <expected>
#include <string>

#include "core/status/status.hpp"

namespace tavro::shell {

// The report's JSON text (docs/formats/status-report.md), or the error's text.
[[nodiscard]] std::expected<std::string, std::string> get_status(const Service& svc,
                                                                 const StatusSeams& seams = {});

// The diagnostic text, or the error's text; the router hands it to the page as a JSON
// string.
[[nodiscard]] std::expected<std::string, std::string> status_text(const Service& svc,
                                                                  const StatusSeams& seams = {});

// The diagnostic text of `report`. It holds only the listed members: no path, no
// document error, no engine message, and of each health text only its first line, so
// that nothing the program did not write itself (a model server's log tail) is copied
// out of it.
[[nodiscard]] std::string diagnostic_text(const StatusReport& report);

}  // namespace tavro::shell
