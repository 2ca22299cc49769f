/*
 * Checks the user-facing text and the diagnostic form of the error types. Wrapped errors such as
 * LibraryError around DbError, ExtractError or RuntimeError, all converted into ServiceError, must
 * give the innermost error's text, with any prefix that inner variant adds. diagnostic() must
 * print a RuntimeError in a debug-like form that escapes control characters but keeps letters.
 */
#include "core/errors.hpp"

#include <gtest/gtest.h>

namespace tavro {
namespace {

// One table row: a label for SCOPED_TRACE, the error already converted to ServiceError, and the
// exact text expected.
struct TextCase {
  const char* name;
  ServiceError error;
  const char* text;
};

TEST(ErrorTexts, EveryWrapperShowsTheInnermostText) {
  // Rows cover each ServiceError variant, then LibraryError around every inner kind. NotReady
  // joins its reason and log tail with a newline, and Spawn shows only the OS message, not its
  // code.
  const TextCase cases[] = {
      {"busy", ServiceError::Busy{}, "en likadan operation pågår redan"},
      {"no root", ServiceError::NoRoot{}, "ingen rotmapp är vald"},
      {"message", ServiceError::Message{"färdig text"}, "färdig text"},
      {"library no root", LibraryError(LibraryError::NoRoot{}), "ingen rotmapp är vald"},
      {"sqlite", LibraryError(DbError(DbError::Sqlite{1, "no such table: x"})),
       "databasfel: no such table: x"},
      {"schema too new", LibraryError(DbError(DbError::SchemaTooNew{7, 5})),
       "databasen har schemaversion 7 men den här versionen av appen stöder bara upp till 5"},
      {"io", OsError{2, "No such file or directory"}, "filfel: No such file or directory"},
      {"unknown encoding", LibraryError(ExtractError(ExtractError::UnknownEncoding{})),
       "okänd teckenkodning (stöder UTF-8 och UTF-16 med BOM)"},
      {"scanned pdf", LibraryError(ExtractError(ExtractError::ScannedPdf{})),
       "PDF-filen saknar läsbar text (skannad); slå på OCR i inställningarna om den är avstängd"},
      {"unreadable", LibraryError(ExtractError(ExtractError::Unreadable{"trasig"})),
       "dokumentet kan inte läsas: trasig"},
      {"profile mismatch", LibraryError(LibraryError::ProfileMismatch{"A q8_0 1024d", "B q4 768d"}),
       "biblioteket är indexerat med embeddingprofilen \"A q8_0 1024d\" men \"B q4 768d\" "
       "begärdes; bygg ett nytt index för att byta modell"},
      {"spawn", LibraryError(RuntimeError(RuntimeError::Spawn{OsError{13, "Permission denied"}})),
       "kunde inte starta modellmotorn: Permission denied"},
      {"not ready", LibraryError(RuntimeError(RuntimeError::NotReady{"tidsgräns", "rad 1\nrad 2"})),
       "modellmotorn blev inte redo: tidsgräns\nrad 1\nrad 2"},
      {"http", LibraryError(RuntimeError(RuntimeError::Http{"connection refused"})),
       "fel vid anrop till modellmotorn: connection refused"},
      {"protocol", LibraryError(RuntimeError(RuntimeError::Protocol{"saknar data"})),
       "oväntat svar från modellmotorn: saknar data"},
      {"unavailable", LibraryError(RuntimeError(RuntimeError::Unavailable{"stoppad"})),
       "modellmotorn är inte tillgänglig: stoppad"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the row name, so one loop stands in for many tests.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

TEST(ErrorTexts, DiagnosticFormEscapesControlsAndKeepsLetters) {
  struct Case {
    const char* name;
    RuntimeError error;
    const char* diagnostic;
  };
  const Case cases[] = {
      {"plain", RuntimeError::Http{"timeout"}, "Http(\"timeout\")"},
      {"tab, quote, backslash", RuntimeError::Protocol{"a\t\"b\"\\c"},
       R"(Protocol("a\t\"b\"\\c"))"},
      {"cr and lf", RuntimeError::Unavailable{"x\r\ny"}, R"(Unavailable("x\r\ny"))"},
      {"control character", RuntimeError::Http{std::string("nul\x01") + "\x7f"},
       R"(Http("nul\u{1}\u{7f}"))"},
      {"c1 control", RuntimeError::Http{"a\xc2\x85z"}, R"(Http("a\u{85}z"))"},
      {"letters kept", RuntimeError::Http{"åäö é"}, "Http(\"åäö é\")"},
      {"not ready", RuntimeError::NotReady{"slut", "rad\n"},
       R"(NotReady { reason: "slut", log_tail: "rad\n" })"},
      {"spawn", RuntimeError::Spawn{OsError{2, "No such file or directory"}},
       R"(Spawn(Os { code: 2, message: "No such file or directory" }))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

}  // namespace
}  // namespace tavro
