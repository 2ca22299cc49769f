/*
 * Pins the exact JSON that the event helpers send to the page, and the behaviour of EventSink,
 * which emits through a shared application handle. The JSON tests fix member order, compact
 * output, null for absent values, UTF-8 kept as written and invalid bytes replaced. The sink tests
 * capture each emitted name and payload with RecordingApp. They check that copies share one handle
 * and that failures and a missing handle are swallowed by the sink but reported by emit_ui_event.
 * They also check that bad names are refused, that a one-shot forward releases its handle, and
 * that concurrent calls lose nothing.
 */
#include "core/events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/errors.hpp"
#include "tests/support/recording_app.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::EmittedEvent;
using testing::RecordingApp;

TEST(UiEventJson, EveryVariantInItsFixedForm) {
  struct Case {
    const char* name;
    UiEvent event;
    const char* json;
  };
  // Whole strings are compared, so the leading "type" tag and the member order are part of the
  // contract. The index_done row uses 18446744073709551615, the largest 64-bit unsigned value, to
  // show counts are written as exact integers. Finished events with no error write null.
  const Case cases[] = {
      {"scanned", ScannedEvent{1, 2, 3, 4, 5, true},
       R"({"type":"scanned","new":1,"changed":2,"removed":3,"unchanged":4,"unsupported":5,"root_available":true})"},
      {"index_progress", IndexProgressEvent{3, 10, "a/b.md"},
       R"({"type":"index_progress","done":3,"total":10,"current":"a/b.md"})"},
      {"index_progress at the end", IndexProgressEvent{10, 10, ""},
       R"({"type":"index_progress","done":10,"total":10,"current":""})"},
      {"index_done", IndexDoneEvent{1, 2, 3, 4, 5, 6, 18446744073709551615ULL},
       R"({"type":"index_done","indexed":1,"unchanged_by_hash":2,"errors":3,"requeued":4,"waiting":5,"removed":6,"chunks":18446744073709551615})"},
      {"engine", EngineEvent{"Startar embeddingmodellen…"},
       R"({"type":"engine","message":"Startar embeddingmodellen…"})"},
      {"token", TokenEvent{"Hej"}, R"({"type":"token","text":"Hej"})"},
      {"watch", WatchEvent{"watching", "Bevakar mappen"},
       R"({"type":"watch","state":"watching","message":"Bevakar mappen"})"},
      {"model_progress", ModelProgressEvent{"embed", "download", 512, 1024},
       R"({"type":"model_progress","id":"embed","phase":"download","done":512,"total":1024})"},
      {"models_finished ok", ModelsFinishedEvent{}, R"({"type":"models_finished","error":null})"},
      {"models_finished failed", ModelsFinishedEvent{"nedladdningen avbröts"},
       R"({"type":"models_finished","error":"nedladdningen avbröts"})"},
      {"scan_finished ok", ScanFinishedEvent{}, R"({"type":"scan_finished","error":null})"},
      {"scan_finished failed", ScanFinishedEvent{"ingen rotmapp är vald"},
       R"({"type":"scan_finished","error":"ingen rotmapp är vald"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ui_event_json(c.event), c.json);
  }
}

TEST(UiEventJson, AwkwardTextsSurviveARoundTrip) {
  // The string with an embedded NUL is built with an explicit length of 9, so the NUL is not cut
  // off. The other texts mix quotes, backslashes, CR, LF, tab, non-ASCII letters and low control
  // bytes.
  const std::string texts[] = {R"(han sa "hej")",
                               R"(C:\Users\x)",
                               "rad ett\nrad två\r\n\ttabb",
                               "Åsa, Äpple, Öl och små åäö",
                               std::string("nolla\0här", 9),
                               "\x01\x1f"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto json = ui_event_json(TokenEvent{text});
    EXPECT_EQ(json.find('\n'), std::string::npos) << "compact: no raw line feed";
    // Parsing the output back and comparing it with the input shows the escaping is lossless, the
    // NUL byte included.
    EXPECT_EQ(nlohmann::json::parse(json)["text"].get<std::string>(), text);
  }
  EXPECT_EQ(ui_event_json(TokenEvent{"å"}), "{\"type\":\"token\",\"text\":\"å\"}")
      << "non-ASCII letters are written as UTF-8, not escaped";
}

TEST(UiEventJson, InvalidUtf8IsReplacedNotThrown) {
  // A file name on Linux may hold any bytes.
  const std::string name = "mapp/r\xe4kning.txt";  // Latin-1 ä
  // The single invalid byte in the name becomes one three-byte replacement sequence and the rest
  // of the path is kept, rather than the serializer throwing.
  const auto json = ui_event_json(IndexProgressEvent{0, 1, name});
  EXPECT_EQ(json,
            "{\"type\":\"index_progress\",\"done\":0,\"total\":1,\"current\":\"mapp/"
            "r\xEF\xBF\xBDkning.txt\"}");
  // Error texts are sanitized too: two invalid bytes give two replacement sequences.
  EXPECT_EQ(answer_event_json(std::unexpected(std::string("fel i \xff\xfe"))),
            "{\"Err\":\"fel i \xEF\xBF\xBD\xEF\xBF\xBD\"}");
  // A lead byte cut off at the end of the text counts as invalid and is replaced once.
  EXPECT_EQ(job_finished_event_json(std::string("trunkerad \xc3")), "\"trunkerad \xEF\xBF\xBD\"");
}

TEST(AnswerEventJson, PayloadMembersInOrderWithNullPage) {
  // AnswerSource is built positionally, so its values line up with the JSON members below in
  // order. S2's std::nullopt page comes out as null, and the negative message_id is written
  // unchanged.
  AnswerPayload payload{
      .message_id = -7,
      .text = "Svaret [S1].",
      .sources = {AnswerSource{"S1", 11, 2, "Rapport", "a/r.pdf", "Intro > Mål", 1, 9, 3, true,
                               false, false},
                  AnswerSource{"S2", 12, 3, "Anteckning", "b.md", "", 4, 4, std::nullopt, false,
                               true, true}},
      .valid_labels = {"S1"},
      .invalid_labels = {"S9"},
      .unsupported_quotes = {"\"citat\""},
      .abstained = false,
      .cancelled = true,
      .prompt_tokens = 1200,
      .completion_tokens = 34,
  };
  // The adjacent raw literals concatenate into one expected string, with the payload wrapped as
  // {"Ok":...}.
  EXPECT_EQ(
      answer_event_json(payload),
      R"({"Ok":{"message_id":-7,"text":"Svaret [S1].","sources":[)"
      R"({"label":"S1","chunk_id":11,"document_id":2,"title":"Rapport","rel_path":"a/r.pdf","heading_path":"Intro > Mål","line_start":1,"line_end":9,"page":3,"paragraphs":true,"ocr":false,"vision":false},)"
      R"({"label":"S2","chunk_id":12,"document_id":3,"title":"Anteckning","rel_path":"b.md","heading_path":"","line_start":4,"line_end":4,"page":null,"paragraphs":false,"ocr":true,"vision":true}],)"
      R"("valid_labels":["S1"],"invalid_labels":["S9"],"unsupported_quotes":["\"citat\""],"abstained":false,"cancelled":true,"prompt_tokens":1200,"completion_tokens":34}})");
}

TEST(AnswerEventJson, EmptyListsAndErrors) {
  // A default payload still writes every list as an empty array, both flags as false and both
  // token counts as 0, rather than leaving members out.
  AnswerPayload empty;
  empty.message_id = 5;
  empty.text = "Inget";
  EXPECT_EQ(
      answer_event_json(empty),
      R"({"Ok":{"message_id":5,"text":"Inget","sources":[],"valid_labels":[],"invalid_labels":[],"unsupported_quotes":[],"abstained":false,"cancelled":false,"prompt_tokens":0,"completion_tokens":0}})");
  // The error side is wrapped as {"Err": text}; the caller turns the ServiceError into text first.
  EXPECT_EQ(answer_event_json(std::unexpected(ServiceError(ServiceError::Busy{}).text())),
            R"({"Err":"en likadan operation pågår redan"})");
  // The job-finished payload is a bare JSON value: null when there was no error, a string
  // otherwise.
  EXPECT_EQ(job_finished_event_json(std::nullopt), "null");
  EXPECT_EQ(job_finished_event_json(ServiceError(ServiceError::NoRoot{}).text()),
            R"("ingen rotmapp är vald")");
}

TEST(EventSink, EmitsTavroEventThroughTheSharedHandle) {
  auto app = std::make_shared<RecordingApp>();
  EventSink sink(app);
  // The copy shares the same handle, so events from both land in one recording in call order.
  const EventSink copy = sink;
  sink(EngineEvent{""});
  copy(ScanFinishedEvent{});
  // The free helpers take a raw pointer and use their own event names, tavro-answer and
  // tavro-job-finished, while UiEvents go out as tavro-event.
  emit_answer_event(app.get(), std::unexpected(std::string("fel")));
  emit_job_finished_event(app.get(), std::nullopt);
  EXPECT_THAT(app->events(),
              ElementsAre(EmittedEvent{"tavro-event", R"({"type":"engine","message":""})"},
                          EmittedEvent{"tavro-event", R"({"type":"scan_finished","error":null})"},
                          EmittedEvent{"tavro-answer", R"({"Err":"fel"})"},
                          EmittedEvent{"tavro-job-finished", "null"}));
}

TEST(EventSink, FailuresAndMissingWindowAreDropped) {
  auto app = std::make_shared<RecordingApp>();
  // Makes emits fail with this text, so the sink's silent drop can be told apart from the error
  // emit_ui_event returns.
  app->fail_with("ingen webbvy");
  EventSink sink(app);
  sink(TokenEvent{"x"});  // must not throw or report
  EXPECT_EQ(emit_ui_event(app.get(), TokenEvent{"x"}),
            std::unexpected(std::string("ingen webbvy")));
  EXPECT_TRUE(app->events().empty());

  EventSink before_window;  // set-up time: no application handle yet
  before_window(TokenEvent{"x"});
  // A null handle is not an error for emit_ui_event: it reports success and emits nothing.
  EXPECT_TRUE(emit_ui_event(nullptr, TokenEvent{"x"}).has_value());
}

TEST(EventSink, RefusedNamesAreCheckedBeforeEmitting) {
  auto app = std::make_shared<RecordingApp>();
  // Names that are empty or hold a space, a dot or non-ASCII letters are refused before anything
  // reaches the recorder.
  for (const std::string_view bad : {"", "tavro event", "tavro.event", "händelse"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(emit_event(app.get(), bad, "null").has_value());
  }
  // The three names the app uses, plus one mixing slash, colon, underscore, hyphen and digit, must
  // pass the validator.
  for (const std::string_view good :
       {UI_EVENT_NAME, ANSWER_EVENT_NAME, JOB_FINISHED_EVENT_NAME, std::string_view("a/b:c_d-9")}) {
    EXPECT_TRUE(platform::webview::is_valid_event_name(good)) << good;
  }
  EXPECT_TRUE(app->events().empty());
}

TEST(EventSink, LastCallReleasesTheHandle) {
  auto app = std::make_shared<RecordingApp>();
  EventSink sink(app);
  forward_ui_event_once(std::move(sink), ModelsFinishedEvent{});
  // A use count back at 1 shows the moved-in sink dropped its reference once the event was sent.
  EXPECT_EQ(app.use_count(), 1);
  EXPECT_EQ(app->payloads(),
            std::vector<std::string>{R"({"type":"models_finished","error":null})"});
}

TEST(EventSink, CalledFromManyThreadsAtOnce) {
  auto app = std::make_shared<RecordingApp>();
  const EventSink sink(app);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copy of the sink. 4 threads times 250 events must give exactly
    // 1000 recorded events, so no concurrent emit is lost.
    threads.emplace_back([sink, t] {
      for (std::uint64_t i = 0; i < 250; ++i) sink(IndexProgressEvent{i, 250, std::to_string(t)});
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(app->events().size(), 1000u);
}

}  // namespace
}  // namespace tavro
