/*
 * Drives the two-step compose flow. propose_plan asks the scripted model for an intent and, when
 * it yields a plan, keeps that as the service's pending plan and shows it. answer_pending_plan
 * then takes the next message, which can confirm, edit, refuse or ignore the plan. The fixture
 * sets the plan clock for each call, so a test picks the plan's age when it is answered. The
 * cancel flag, the intent JSON and the known folders are fixture state that tests change before
 * calling.
 */
#include "core/compose/flow.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/compose/scripted_model.hpp"
#include "tests/search/search_fixture.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/recording_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ComposeFlow : public ::testing::Test {
 protected:
  ComposeFlow() {
    // The first slot, which a desktop request needs, is left empty, while Dokument and Hämtade
    // filer point under the temp home; neither folder is created here.
    library_.service().known_folders.set(
        KnownFolders{std::nullopt, home_ / "Dokument", home_ / "Hämtade filer"});
    const auto hyra = library_.document("hyra.txt");
    library_.chunk(hyra, "Hyran är 9 000 kr.");
    const auto el = library_.document("elen.txt");
    library_.chunk(el, "Elen kostar 400 kr.");
  }

  // The cancel check reads cancel_ at each poll, so a test or the model callback can flip it
  // mid-run. now sets the plan clock used to stamp and age the plan.
  ComposeContext context(PlanClock::time_point now) {
    return ComposeContext{library_.service(),
                          library_.store(),
                          model_,
                          [this] { return cancel_; },
                          EventSink(app_),
                          now,
                          std::chrono::system_clock::now()};
  }
  ServiceResult<std::optional<AnswerPayload>> propose(std::string_view question) {
    auto c = context(start_);
    return propose_plan(c, nullptr, library_.embedder(), question);
  }
  ServiceResult<std::optional<AnswerPayload>> answer(std::string_view question, seconds after) {
    auto c = context(start_ + after);
    return answer_pending_plan(c, question);
  }
  std::shared_ptr<ComposePlan> pending() { return library_.service().pending_plan.get(); }
  std::int64_t stored_messages() {
    return *library_.store().db().query_int64("SELECT COUNT(*) FROM messages");
  }

  testing::TempDir home_;
  testing::SearchLibrary library_;
  // The default intent makes a file with the task sammanfatta and saves it in the Dokument folder;
  // tests overwrite it to get other intents.
  std::string intent_ = R"({"skapa_fil":true,"uppgift":"sammanfatta","plats":"dokument"})";
  bool cancel_ = false;
  bool cancel_at_intent_ = false;  // the stop pressed while the intent call runs
  testing::ScriptedModel model_{
      [this](const std::vector<ChatMessage>& messages) -> std::expected<std::string, RuntimeError> {
        // The intent call is recognised by its system prompt; every other call is a summary and
        // gets "- punkt".
        if (messages[0].content == INTENT_SYSTEM_PROMPT) {
          cancel_ = cancel_at_intent_;
          return intent_;
        }
        return "- punkt";
      }};
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  const PlanClock::time_point start_ = PlanClock::time_point{} + std::chrono::hours(1);
};

TEST_F(ComposeFlow, ARequestBecomesThePendingPlan) {
  const auto reply = propose("Sammanfatta allt i ett dokument som sparas");
  ASSERT_THAT(reply, testing::Succeeds());
  ASSERT_TRUE(*reply);
  EXPECT_THAT((*reply)->text, StartsWith("Jag kan göra det."));
  // With no topic in the intent, both library documents go into the plan and the file name says
  // "alla dokument".
  EXPECT_THAT((*reply)->text,
              HasSubstr("- **Fil:** Sammanfattning alla dokument.md i mappen Dokument (" +
                        (home_ / "Dokument").string() + ")\n"));
  EXPECT_GT((*reply)->message_id, 0);
  const auto plan = pending();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->documents.size(), 2u);
  EXPECT_EQ(plan->created, start_);
}

TEST_F(ComposeFlow, RequestsThatMakeNoPlan) {
  auto not_request = propose("Vad kostar hyran?");
  ASSERT_THAT(not_request, testing::Succeeds());
  EXPECT_FALSE(*not_request);
  // A plain question is turned away before any model call is made.
  EXPECT_TRUE(model_.calls.empty());

  intent_ = R"({"skapa_fil":false})";
  auto no_intent = propose("Skriv en rapport");
  ASSERT_THAT(no_intent, testing::Succeeds());
  EXPECT_FALSE(*no_intent);

  // The fixture has no desktop folder, so a desktop request ends with a reply naming the problem,
  // and no plan is kept.
  intent_ = R"({"skapa_fil":true,"plats":"skrivbordet"})";
  auto no_folder = propose("Skriv en rapport");
  ASSERT_TRUE(no_folder && *no_folder);
  EXPECT_EQ((*no_folder)->text,
            "Jag hittar inte skrivbordet på den här datorn, så jag kan inte spara där. Be mig "
            "spara i en annan mapp, till exempel Dokument.");
  EXPECT_FALSE(pending());
}

TEST_F(ComposeFlow, AYesWithin900SecondsWritesTheFile) {
  ASSERT_TRUE(propose("Skriv en rapport"));
  // 899 seconds is within the 900-second limit; the file goes to the Dokument folder named in the
  // intent.
  const auto reply = answer("Ja!", seconds(899));
  ASSERT_TRUE(reply && *reply);
  const auto path = home_ / "Dokument" / "Sammanfattning alla dokument.md";
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ((*reply)->text, "Klart. Jag sammanfattade 2 dokument och sparade filen här:\n\n`" +
                                path.string() +
                                "`\n\nTexten är AI-genererad och märkt så i filen, så kontrollera "
                                "viktiga uppgifter mot källorna. Underlag: [S1] [S2]");
  EXPECT_EQ((*reply)->sources.size(), 2u);
  EXPECT_FALSE(pending());
}

TEST_F(ComposeFlow, APlanOlderThan900SecondsIsGone) {
  ASSERT_TRUE(propose("Skriv en rapport"));
  // At 901 seconds the plan has expired: there is no reply, the plan is cleared, and the Dokument
  // folder is never created.
  const auto reply = answer("ja", seconds(901));
  ASSERT_THAT(reply, testing::Succeeds());
  EXPECT_FALSE(*reply);
  EXPECT_FALSE(pending());
  EXPECT_FALSE(std::filesystem::exists(home_ / "Dokument"));
}

TEST_F(ComposeFlow, EditsRefusalsAndOtherMessages) {
  ASSERT_TRUE(propose("Skriv en rapport"));
  auto edited = answer("utan elen", seconds(800));
  ASSERT_TRUE(edited && *edited);
  EXPECT_THAT((*edited)->text, HasSubstr("- **Underlag:** 1 dokument\n  - Titel hyra.txt"));
  ASSERT_TRUE(pending());
  // An edit restamps the plan with the answer's time, so the age limit counts from the last edit.
  EXPECT_EQ(pending()->created, start_ + seconds(800));

  auto emptied = answer("ta bort hyra", seconds(1600));  // 800 s after the edit
  ASSERT_TRUE(emptied && *emptied);
  // Removing the last document cancels the plan instead of leaving it empty.
  EXPECT_EQ((*emptied)->text, "Då finns inget underlag kvar, så jag avbröt. Inget har sparats.");
  EXPECT_FALSE(pending());

  ASSERT_TRUE(propose("Skriv en rapport"));
  auto refused = answer("Nej.", seconds(1));
  ASSERT_TRUE(refused && *refused);
  EXPECT_EQ((*refused)->text, "Okej, jag avbröt. Inget har sparats.");
  EXPECT_FALSE(pending());

  ASSERT_TRUE(propose("Skriv en rapport"));
  // A message that is none of yes, no or an edit gets no reply from the flow and still drops the
  // pending plan.
  auto other = answer("Vad kostar hyran?", seconds(1));
  ASSERT_THAT(other, testing::Succeeds());
  EXPECT_FALSE(*other);
  EXPECT_FALSE(pending());
}

TEST_F(ComposeFlow, ACancelledRunSavesNothing) {
  ASSERT_TRUE(propose("Skriv en rapport"));
  // With cancel_ already true, the confirmed run stops before anything is written.
  cancel_ = true;
  const auto reply = answer("kör", seconds(1));
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->text, "Avbrutet. Inget har sparats.");
  EXPECT_FALSE(std::filesystem::exists(home_ / "Dokument"));
}

TEST_F(ComposeFlow, StoppedWhileTheModelReadsTheRequestIsTheCancelledReply) {
  cancel_at_intent_ = true;
  const auto reply = propose("Skriv en rapport");
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->text, "Avbrutet. Inget har sparats.");
  EXPECT_EQ(pending(), nullptr);
  // Two message rows are still stored even though no plan is left pending.
  EXPECT_EQ(stored_messages(), 2);
}

TEST_F(ComposeFlow, AFailedStoreAfterTheFileIsWrittenStillRepliesWithThePath) {
  ASSERT_TRUE(propose("Skriv en rapport"));
  const auto before = stored_messages();
  // The trigger makes every insert into messages fail, so storing the reply fails only after the
  // file exists.
  ASSERT_TRUE(library_.store().db().execute(
      "CREATE TRIGGER full BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disken full'); "
      "END"));
  const auto reply = answer("ja", seconds(1));
  ASSERT_THAT(reply, testing::Succeeds());
  ASSERT_TRUE(*reply);
  const auto path = home_ / "Dokument" / "Sammanfattning alla dokument.md";
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_THAT((*reply)->text, HasSubstr("`" + path.string() + "`"));
  // The reply carries message_id 0 because nothing was stored, and the message count is unchanged.
  EXPECT_EQ((*reply)->message_id, 0);
  EXPECT_EQ(stored_messages(), before);
}

}  // namespace
}  // namespace tavro
