// Events to the page: the only way the core tells the page anything while it works.
//
// A long operation gets an EventSink and hands it UiEvents; the sink writes each one as
// compact JSON and emits it as "tavro-event" through the application handle. The ask
// and rescan workers close their jobs with "tavro-answer" (an AnswerEvent) and
// "tavro-job-finished" (a JobFinishedEvent). The wire forms are tabled in
// docs/formats/page-events.md; member order is fixed and absent texts are null.
//
// Threads: an EventSink may be called from any thread, by several at once; it keeps
// no state between calls and takes no lock of its own. AppHandle implementations must
// be just as safe. Emission failures are dropped: a job never fails because the page
// could not be told.
//
// Every JSON text written here replaces invalid UTF-8 with U+FFFD instead of failing:
// file names on Linux are bytes, and a throw inside a worker would end the process.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/webview/app_handle.hpp"

namespace tavro {

inline constexpr std::string_view UI_EVENT_NAME = "tavro-event";
inline constexpr std::string_view ANSWER_EVENT_NAME = "tavro-answer";
inline constexpr std::string_view JOB_FINISHED_EVENT_NAME = "tavro-job-finished";

// The running application as the core sees it (platform/webview/app_handle.hpp, free of
// any GTK type): it delivers one named event with a JSON payload to the page. The window
// layer, the page test host and the recording double in tests/support implement it.
using AppHandle = platform::webview::AppHandle;

// The variants of UiEvent, in their declared order. Counts are unsigned 64-bit.
struct ScannedEvent {
  std::uint64_t new_ = 0;  // "new"
  std::uint64_t changed = 0;
  std::uint64_t removed = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t unsupported = 0;
  bool root_available = false;
  bool operator==(const ScannedEvent&) const = default;
};
struct IndexProgressEvent {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string current;
  bool operator==(const IndexProgressEvent&) const = default;
};
struct IndexDoneEvent {
  std::uint64_t indexed = 0;
  std::uint64_t unchanged_by_hash = 0;
  std::uint64_t errors = 0;
  std::uint64_t requeued = 0;
  std::uint64_t waiting = 0;
  std::uint64_t removed = 0;
  std::uint64_t chunks = 0;
  bool operator==(const IndexDoneEvent&) const = default;
};
struct EngineEvent {
  std::string message;
  bool operator==(const EngineEvent&) const = default;
};
struct TokenEvent {
  std::string text;
  bool operator==(const TokenEvent&) const = default;
};
struct WatchEvent {
  std::string state;
  std::string message;
  bool operator==(const WatchEvent&) const = default;
};
struct ModelProgressEvent {
  std::string id;
  std::string phase;  // "download" or "verify"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const ModelProgressEvent&) const = default;
};
struct ModelsFinishedEvent {
  std::optional<std::string> error;  // none on success
  bool operator==(const ModelsFinishedEvent&) const = default;
};
struct ScanFinishedEvent {
  std::optional<std::string> error;  // none on success
  bool operator==(const ScanFinishedEvent&) const = default;
};

using UiEvent =
    std::variant<ScannedEvent, IndexProgressEvent, IndexDoneEvent, EngineEvent, TokenEvent,
                 WatchEvent, ModelProgressEvent, ModelsFinishedEvent, ScanFinishedEvent>;

// One source of an answer as the page sees it; `page` is null on the wire when absent.
struct AnswerSource {
  std::string label;  // "S1", "S2", ...
  std::int64_t chunk_id = 0;
  std::int64_t document_id = 0;
  std::string title;
  std::string rel_path;
  std::string heading_path;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  std::optional<std::uint32_t> page;
  bool paragraphs = false;
  bool ocr = false;
  bool vision = false;
  bool operator==(const AnswerSource&) const = default;
};

// The result of a question, filled by the ask orchestration.
struct AnswerPayload {
  std::int64_t message_id = 0;
  std::string text;
  std::vector<AnswerSource> sources;
  std::vector<std::string> valid_labels;
  std::vector<std::string> invalid_labels;
  std::vector<std::string> unsupported_quotes;
  bool abstained = false;
  bool cancelled = false;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  bool operator==(const AnswerPayload&) const = default;
};

// "tavro-answer": the payload, or the display text of the error.
using AnswerEvent = std::expected<AnswerPayload, std::string>;
// "tavro-job-finished": none when the rescan succeeded, else the error's display text.
using JobFinishedEvent = std::optional<std::string>;

// The compact JSON texts of the three events (exposed for tests and the page host).
std::string ui_event_json(const UiEvent& event);
std::string answer_event_json(const AnswerEvent& event);
std::string job_finished_event_json(const JobFinishedEvent& event);

// Checks the name, then hands name and JSON to the application handle. A refused name
// fails before anything is written; a null handle drops the event without error.
std::expected<void, std::string> emit_event(AppHandle* app, std::string_view name,
                                            std::string_view json);
std::expected<void, std::string> emit_ui_event(AppHandle* app, UiEvent event);

// A shared callable that emits UiEvents as "tavro-event". Copies are cheap and share
// one application handle; a default-made sink drops every event.
class EventSink {
 public:
  EventSink() = default;
  explicit EventSink(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

  // Emits one event; any error is discarded.
  void operator()(UiEvent event) const;

  const std::shared_ptr<AppHandle>& app() const { return app_; }

 private:
  std::shared_ptr<AppHandle> app_;
};

// The sink's call: emit_ui_event with the captured handle, error discarded.
void forward_ui_event(const EventSink& sink, UiEvent event);
// As forward_ui_event, then releases the sink and its handle: for a sink's last call.
void forward_ui_event_once(EventSink&& sink, UiEvent event);

// The workers' closing events, errors discarded like the sink's.
void emit_answer_event(AppHandle* app, const AnswerEvent& event);
void emit_job_finished_event(AppHandle* app, const JobFinishedEvent& event);

}  // namespace tavro
