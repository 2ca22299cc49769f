/*
 * Tests the phrase helpers. normalize_phrase turns a message into lower-case words of letters and
 * digits. is_compose_request spots a request to compose a file, which needs both a verb and a file
 * word. is_confirmation and is_refusal read yes and no replies to a plan from the normalised text.
 */
#include "core/compose/phrases.hpp"

#include <gtest/gtest.h>

namespace tavro {
namespace {

// Punctuation, underscores and whitespace all separate words. They collapse to single spaces, with
// none left at the ends.
TEST(NormalizePhrase, LowerCasesAndKeepsOnlyLettersAndDigitsAsWords) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"  JA, GÖR DET!  ", "ja gör det"},
      {"Prislista_2025.pdf", "prislista 2025 pdf"},
      {"ÅÄÖ\tÉté\n\n42", "åäö été 42"},
      {"?!.", ""},
      {"", ""},
      {"½ ² ٣", "½ ² ٣"},  // Numeric characters count as digits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_phrase(c.input), c.expected);
  }
}

// The verb and the file word may come in either order, and the match ignores case.
TEST(ComposeRequest, NeedsAVerbAndAFileWord) {
  struct Case {
    const char* message;
    bool request;
  };
  const Case cases[] = {
      {"Sammanfatta avtalen och spara på skrivbordet", true},
      {"Skriv en rapport om hyrorna", true},
      {"Filen ska skapas", true},  // the file word may open the text
      {"Gör ett dokument som listar allt", true},
      {"SAMMANSTÄLL i Word!", true},
      {"Var ligger rapporten?", false},  // file word only
      {"Sammanfatta avtalen", false},    // verb only
      {"Vad kostar hyran?", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(is_compose_request(c.message), c.request);
  }
}

// A yes phrase may be followed by a few words: five words still count, seven do not. "jatack" is
// not split into words. A refusal also matches any word that starts with "avbryt", while "nejdå"
// is neither a yes nor a no.
TEST(PlanAnswers, YesAndNoByTheirNormalisedPhrase) {
  struct Case {
    const char* message;
    bool yes;
    bool no;
  };
  const Case cases[] = {
      {"Ja!", true, false},
      {"OK.", true, false},
      {"kör på", true, false},
      {"Ja gör det", true, false},
      {"ja men ta med allt", true, false},
      {"ja men ta med allt nu tack", false, false},  // seven words
      {"jatack", false, false},
      {"Nej.", false, true},
      {"nä", false, true},
      {"Glöm det", false, true},
      {"låt bli!", false, true},
      {"nej tack inte nu", false, true},
      {"Avbryt", false, true},
      {"avbryter du nu", false, true},  // any word starting with the six letters
      {"nejdå", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(is_confirmation(c.message), c.yes);
    EXPECT_EQ(is_refusal(c.message), c.no);
  }
}

}  // namespace
}  // namespace tavro
