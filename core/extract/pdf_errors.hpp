// The Swedish text of a PdfError, as indexing writes it into a document's error.
// Thread-safe: a pure function.
#pragma once

#include <string>

#include "core/extract/pdf_extractor.hpp"

namespace tavro {

// "PDF-läsaren (pdfium) saknas: {}", "PDF-filen är lösenordsskyddad", "PDF-filen är
// skadad eller kan inte läsas: {}", "PDF-filen är för stor", "PDF-läsningen tog för
// lång tid och avbröts", "PDF-fel: {}", "enheten kunde inte läsas: {}".
[[nodiscard]] std::string pdf_error_message(const PdfError& error);

}  // namespace tavro
