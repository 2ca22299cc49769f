/*
 * Turns each page event into compact JSON and hands it to the application handle under its event
 * name. event_object, payload_object and source_object build ordered JSON objects, so the member
 * order on the wire is the order of their initializer lists. compact writes the objects without
 * throwing. Every emitting function here goes through emit_event, which checks the name, drops the
 * event for a null handle and turns any throw from the handle into an error text. The sink and
 * closing-event functions discard that result.
 */
#include "core/events.hpp"

#include <exception>
#include <nlohmann/json.hpp>

#include "core/overloaded.hpp"

namespace tavro {
namespace {

using Json = nlohmann::ordered_json;

// An absent text becomes JSON null, while an empty text stays "", so the two remain distinct on
// the wire.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json event_object(const UiEvent& event) {
  // std::visit runs the lambda for the alternative the variant holds, and each object puts "type"
  // first so the page can tell the events apart.
  return std::visit(
      Overloaded{
          [](const ScannedEvent& e) {
            // The field new_ goes out under the key "new".
            return Json{{"type", "scanned"},
                        {"new", e.new_},
                        {"changed", e.changed},
                        {"removed", e.removed},
                        {"unchanged", e.unchanged},
                        {"unsupported", e.unsupported},
                        {"root_available", e.root_available}};
          },
          [](const IndexProgressEvent& e) {
            return Json{{"type", "index_progress"},
                        {"done", e.done},
                        {"total", e.total},
                        {"current", e.current}};
          },
          [](const IndexDoneEvent& e) {
            return Json{{"type", "index_done"},
                        {"indexed", e.indexed},
                        {"unchanged_by_hash", e.unchanged_by_hash},
                        {"errors", e.errors},
                        {"requeued", e.requeued},
                        {"waiting", e.waiting},
                        {"removed", e.removed},
                        {"chunks", e.chunks}};
          },
          [](const EngineEvent& e) {
            return Json{{"type", "engine"}, {"message", e.message}};
          },
          [](const TokenEvent& e) {
            return Json{{"type", "token"}, {"text", e.text}};
          },
          [](const WatchEvent& e) {
            return Json{{"type", "watch"}, {"state", e.state}, {"message", e.message}};
          },
          [](const ModelProgressEvent& e) {
            return Json{{"type", "model_progress"},
                        {"id", e.id},
                        {"phase", e.phase},
                        {"done", e.done},
                        {"total", e.total}};
          },
          [](const ModelsFinishedEvent& e) {
            return Json{{"type", "models_finished"}, {"error", optional_text(e.error)}};
          },
          [](const ScanFinishedEvent& e) {
            return Json{{"type", "scan_finished"}, {"error", optional_text(e.error)}};
          },
      },
      event);
}

Json source_object(const AnswerSource& s) {
  return Json{{"label", s.label},
              {"chunk_id", s.chunk_id},
              {"document_id", s.document_id},
              {"title", s.title},
              {"rel_path", s.rel_path},
              {"heading_path", s.heading_path},
              {"line_start", s.line_start},
              {"line_end", s.line_end},
              {"page", s.page ? Json(*s.page) : Json(nullptr)},
              {"paragraphs", s.paragraphs},
              {"ocr", s.ocr},
              {"vision", s.vision}};
}

Json payload_object(const AnswerPayload& p) {
  // Starting from an explicit array makes a payload without sources write "sources":[]; a default
  // Json left untouched would write null.
  Json sources = Json::array();
  for (const auto& source : p.sources) sources.push_back(source_object(source));
  return Json{{"message_id", p.message_id},         {"text", p.text},
              {"sources", std::move(sources)},      {"valid_labels", p.valid_labels},
              {"invalid_labels", p.invalid_labels}, {"unsupported_quotes", p.unsupported_quotes},
              {"abstained", p.abstained},           {"cancelled", p.cancelled},
              {"prompt_tokens", p.prompt_tokens},   {"completion_tokens", p.completion_tokens}};
}

// Compact, UTF-8 kept as it is, invalid sequences replaced by U+FFFD. With the
// replacing handler the writer does not throw on content; the catch is for running
// out of memory, which must not end a worker either.
std::string compact(const Json& json) noexcept {
  try {
    // An indent of -1 writes everything on one line, and ensure_ascii false keeps UTF-8 as it is.
    // The replace handler writes U+FFFD for bad bytes, so a file name that is not valid UTF-8
    // still goes out.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    // The fallback is still valid JSON, so the page gets an empty value rather than a parse error.
    return "null";
  }
}

}  // namespace

std::string ui_event_json(const UiEvent& event) { return compact(event_object(event)); }

std::string answer_event_json(const AnswerEvent& event) {
  // A payload is written as {"Ok":{...}}, and an error text "x" as {"Err":"x"}.
  if (event) return compact(Json{{"Ok", payload_object(*event)}});
  return compact(Json{{"Err", event.error()}});
}

std::string job_finished_event_json(const JobFinishedEvent& event) {
  // A successful rescan writes null, and a failed one writes its error text as a JSON string.
  return compact(optional_text(event));
}

std::expected<void, std::string> emit_event(AppHandle* app, std::string_view name,
                                            std::string_view json) {
  // The name is checked before the null-handle test, so a bad name is reported even when no handle
  // exists.
  if (!platform::webview::is_valid_event_name(name)) {
    return std::unexpected("ogiltigt händelsenamn: " + std::string(name));
  }
  if (app == nullptr) return {};
  // The handle belongs to another layer; whatever it throws stops here, so a worker
  // that reports progress is never ended by the page.
  try {
    auto sent = app->emit(name, std::string(json));
    // A failure that the handle reports as a value keeps the handle's own message.
    if (!sent) return std::unexpected(std::move(sent.error().message));
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("okänt fel vid sändning av händelse"));
  }
}

std::expected<void, std::string> emit_ui_event(AppHandle* app, UiEvent event) {
  return emit_event(app, UI_EVENT_NAME, ui_event_json(event));
}

void EventSink::operator()(UiEvent event) const { forward_ui_event(*this, std::move(event)); }

void forward_ui_event(const EventSink& sink, UiEvent event) {
  (void)emit_ui_event(sink.app().get(), std::move(event));
}

void forward_ui_event_once(EventSink&& sink, UiEvent event) {
  // Moving into a local releases the sink's shared handle when this call returns, even though the
  // caller still holds the emptied sink.
  EventSink last = std::move(sink);
  forward_ui_event(last, std::move(event));
}

void emit_answer_event(AppHandle* app, const AnswerEvent& event) {
  (void)emit_event(app, ANSWER_EVENT_NAME, answer_event_json(event));
}

void emit_job_finished_event(AppHandle* app, const JobFinishedEvent& event) {
  (void)emit_event(app, JOB_FINISHED_EVENT_NAME, job_finished_event_json(event));
}

}  // namespace tavro
