/*
 * Maps each alternative of a PdfError to its Swedish message by visiting the variant with one
 * lambda per alternative; the alternatives that carry a message append it after a fixed prefix.
 */
#include "core/extract/pdf_errors.hpp"

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "platform/errors/error_text.hpp"

namespace tavro {

std::string pdf_error_message(const PdfError& error) {
  return std::visit(
      Overloaded{
          [](const PdfError::Missing& e) { return "PDF-läsaren (pdfium) saknas: " + e.message; },
          [](const PdfError::Password&) { return std::string("PDF-filen är lösenordsskyddad"); },
          [](const PdfError::Damaged& e) {
            return "PDF-filen är skadad eller kan inte läsas: " + e.message;
          },
          [](const PdfError::TooLarge&) { return std::string("PDF-filen är för stor"); },
          [](const PdfError::Timeout&) {
            return std::string("PDF-läsningen tog för lång tid och avbröts");
          },
          [](const PdfError::Other& e) { return "PDF-fel: " + e.message; },
          [](const PdfError::Unreachable& e) { return "enheten kunde inte läsas: " + e.message; },
          [](const PdfError::Shortage& e) {
            // Shortage carries only an errno, so its text comes from the platform's start-error
            // wording, with the number repeated in parentheses.
            return fmt::format("kunde inte starta PDF-hjälpprocessen: {} (felkod {})",
                               platform::start_error_text(e.code), e.code);
          },
      },
      error.value);
}

}  // namespace tavro
