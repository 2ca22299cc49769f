/*
 * Formats a status report as the Swedish diagnostic text, and gives the two status commands: one
 * returns the report as JSON, the other as this text. Each command builds a new report per call
 * and turns a failed one into its display text. Small helpers join name-count lists, show an empty
 * device as "-", and write decimals with a point whatever the locale.
 */
#include "shell/status_commands.hpp"

#include <array>
#include <charconv>

#include "core/status/status_format.hpp"

namespace tavro::shell {
namespace {

// find gives npos when there is no newline, and substr(0, npos) keeps the whole text; "ok\nlog
// tail" becomes "ok".
std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

std::string device_label(const std::string& device) { return device.empty() ? "-" : device; }

// Counts joined as "name count, name count".
std::string joined_counts(const NamedCounts& counts) {
  std::string text;
  for (const auto& [name, count] : counts) {
    if (!text.empty()) text += ", ";
    text += name + " " + std::to_string(count);
  }
  return text;
}

// One decimal and a decimal point whatever the locale: "12.3".
std::string one_decimal(double value) {
  std::array<char, 64> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value,
                                 std::chars_format::fixed, 1)
                       .ptr;
  return std::string(digits.data(), end);
}

}  // namespace

std::string diagnostic_text(const StatusReport& report) {
  std::string status;
  for (const HealthItem& item : report.health) {
    if (!status.empty()) status += ' ';
    // Each health item adds only its first line, joined to the others by a single space.
    status += first_line(item.text);
  }
  const DocumentSummary& d = report.documents;
  std::string text = "Tavro " + report.version + "\nStatus: " + status + "\n";
  // With no statuses counted the parentheses stay empty: "Dokument: 0 ()". The file-type line
  // below is left out entirely when empty.
  text += "\nDokument: " + std::to_string(d.total) + " (" + joined_counts(d.by_status) + ")\n";
  text +=
      "Avsnitt: " + std::to_string(d.chunks) + ", vektorer: " + std::to_string(d.vectors) + "\n";
  if (!d.by_type.empty()) text += "Filtyper: " + joined_counts(d.by_type) + "\n";
  text += "Filbevakning: " + d.watch_state + "\n";
  text += "\nDisk:\n";
  for (const DiskItem& item : report.disk.items) {
    text += "  " + item.label + ": " + format_bytes(item.bytes) + "\n";
  }
  text += "  Totalt: " + format_bytes(report.disk.total_bytes) +
          ", ledigt på disken: " + format_bytes(report.disk.free_bytes) + "\n";
  const ConversationSummary& c = report.conversations;
  text += "\nSamtal: " + std::to_string(c.conversations) +
          ", frågor: " + std::to_string(c.questions) + ", minnen: " + std::to_string(c.memories) +
          ", samtalsvektorer: " + std::to_string(c.turn_vectors) + "\n";
  const EngineStatus& e = report.engine;
  text += "\nMotor: inbäddning " + e.embedding + " (" + device_label(e.embedding_device) +
          "), svar " + e.generation + " (" + device_label(e.generation_device) + ")\n";
  const PerformanceSummary& p = report.performance;
  // Both medians must be present; with only one, the line still reads that there are no
  // measurements yet.
  if (p.median_tokens_per_sec && p.median_first_token_ms) {
    text += "Svarshastighet: " + one_decimal(*p.median_tokens_per_sec) +
            " tokens/s, tid till första ord " + std::to_string(*p.median_first_token_ms) +
            " ms (median av " + std::to_string(p.samples) + " svar)\n";
  } else {
    text += "Svarshastighet: inga mätningar än\n";
  }
  return text;
}

std::expected<std::string, std::string> get_status(const Service& svc, const StatusSeams& seams) {
  auto report = build_status_report(svc, seams);
  if (!report) return std::unexpected(display_service_error(report.error()));
  return status_report_json(*report);
}

std::expected<std::string, std::string> status_text(const Service& svc, const StatusSeams& seams) {
  auto report = build_status_report(svc, seams);
  if (!report) return std::unexpected(display_service_error(report.error()));
  return diagnostic_text(*report);
}

}  // namespace tavro::shell
