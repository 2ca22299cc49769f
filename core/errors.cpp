/*
 * Renders the error types as Swedish messages for the user and as escaped diagnostic strings for
 * logs. Each variant error is printed by std::visit over an Overloaded set with one lambda per
 * alternative, so adding an alternative without a matching lambda no longer compiles. OsError
 * messages come from the platform's error text for the code, and quote_diagnostic keeps raw
 * control characters out of the diagnostic strings.
 */
#include "core/errors.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "core/overloaded.hpp"
#include "platform/errors/error_text.hpp"

namespace tavro {

// errno is read when this is called, so the call must come right after the failing system call and
// before anything else that may change errno.
OsError OsError::from_errno() { return from_code(errno); }

OsError OsError::from_code(int code) { return OsError{code, platform::error_text(code)}; }

std::string OsError::diagnostic() const {
  // The doubled braces are fmt escapes for literal braces.
  return fmt::format("Os {{ code: {}, message: {} }}", code, quote_diagnostic(message));
}

std::string quote_diagnostic(std::string_view text) {
  std::string out;
  // Two extra bytes are reserved for the quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the C1 controls, are two bytes in UTF-8: C2 80..C2 9F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      // Skipping the second byte keeps it from being copied again; a lone C2 at the end of the
      // text is copied raw.
      ++i;
    } else {
      // All other bytes, including multibyte UTF-8 sequences, pass through unchanged.
      out += static_cast<char>(byte);
    }
  }
  out += '"';
  return out;
}

std::string DbError::text() const {
  return std::visit(
      Overloaded{
          [](const Sqlite& e) { return fmt::format("databasfel: {}", e.message); },
          [](const SchemaTooNew& e) {
            return fmt::format(
                "databasen har schemaversion {} men den här versionen av appen stöder bara "
                "upp till {}",
                e.found, e.supported);
          },
      },
      value);
}

std::string ExtractError::text() const {
  return std::visit(
      Overloaded{
          [](const UnknownEncoding&) {
            return std::string("okänd teckenkodning (stöder UTF-8 och UTF-16 med BOM)");
          },
          [](const ScannedPdf&) {
            return std::string(
                "PDF-filen saknar läsbar text (skannad); slå på OCR i inställningarna om den "
                "är avstängd");
          },
          [](const Unreadable& e) {
            return fmt::format("dokumentet kan inte läsas: {}", e.reason);
          },
      },
      value);
}

std::string RuntimeError::text() const {
  return std::visit(Overloaded{
                        [](const Spawn& e) {
                          // Only the message of the operating-system error is shown, not its code.
                          return fmt::format("kunde inte starta modellmotorn: {}", e.os.message);
                        },
                        [](const NotReady& e) {
                          // The tail of the engine's log follows on its own line.
                          return fmt::format("modellmotorn blev inte redo: {}\n{}", e.reason,
                                             e.log_tail);
                        },
                        [](const Http& e) {
                          return fmt::format("fel vid anrop till modellmotorn: {}", e.message);
                        },
                        [](const Protocol& e) {
                          return fmt::format("oväntat svar från modellmotorn: {}", e.message);
                        },
                        [](const Unavailable& e) {
                          return fmt::format("modellmotorn är inte tillgänglig: {}", e.message);
                        },
                    },
                    value);
}

std::string RuntimeError::diagnostic() const {
  return std::visit(
      Overloaded{
          [](const Spawn& e) { return fmt::format("Spawn({})", e.os.diagnostic()); },
          [](const NotReady& e) {
            return fmt::format("NotReady {{ reason: {}, log_tail: {} }}",
                               quote_diagnostic(e.reason), quote_diagnostic(e.log_tail));
          },
          [](const Http& e) { return fmt::format("Http({})", quote_diagnostic(e.message)); },
          [](const Protocol& e) {
            return fmt::format("Protocol({})", quote_diagnostic(e.message));
          },
          [](const Unavailable& e) {
            return fmt::format("Unavailable({})", quote_diagnostic(e.message));
          },
      },
      value);
}

std::string LibraryError::text() const {
  return std::visit(
      Overloaded{
          [](const DbError& e) { return e.text(); },
          [](const RuntimeError& e) { return e.text(); },
          [](const OsError& e) { return fmt::format("filfel: {}", e.message); },
          [](const ExtractError& e) { return e.text(); },
          [](const NoRoot&) { return std::string("ingen rotmapp är vald"); },
          [](const ProfileMismatch& e) {
            return fmt::format(
                "biblioteket är indexerat med embeddingprofilen \"{}\" men \"{}\" begärdes; bygg "
                "ett nytt index för att byta modell",
                e.stored, e.requested);
          },
          [](const Shortage& e) {
            // The code appears twice: once turned into text by the platform and once as the bare
            // number.
            return fmt::format(
                "programmet har slut på resurser just nu: {} (felkod {}); inget ändrades, försök "
                "igen om en stund",
                platform::start_error_text(e.code), e.code);
          },
      },
      value);
}

std::string ServiceError::text() const {
  return std::visit(Overloaded{
                        [](const LibraryError& e) { return e.text(); },
                        [](const Message& e) { return e.text; },
                        [](const Busy&) { return std::string("en likadan operation pågår redan"); },
                        [](const NoRoot&) { return std::string("ingen rotmapp är vald"); },
                    },
                    value);
}

}  // namespace tavro
