// The documents table's statuses and the kinds of stored error text.
#include "core/index/documents.hpp"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(DocumentStatus, StoredAsExactlyItsText) {
  for (const auto status :
       {DocumentStatus::Queued, DocumentStatus::Indexed, DocumentStatus::Unsupported,
        DocumentStatus::Error, DocumentStatus::Orphan}) {
    EXPECT_EQ(parse_document_status(document_status_text(status)), status);
  }
  EXPECT_EQ(document_status_text(DocumentStatus::Unsupported), "unsupported");
  EXPECT_EQ(parse_document_status("Queued"), std::nullopt);
  EXPECT_EQ(parse_document_status(""), std::nullopt);
}

TEST(DocumentErrorKind, ReadFromTheStoredText) {
  struct Case {
    const char* text;
    DocumentErrorKind kind;
  } cases[] = {
      {"", DocumentErrorKind::None},
      {"formatet stöds inte ännu", DocumentErrorKind::UnsupportedFormat},
      {"låst av ett annat program; försöker igen", DocumentErrorKind::Locked},
      {"Låst", DocumentErrorKind::Other},  // the stored texts begin in lower case
      {"dokumentet kan inte läsas: låst", DocumentErrorKind::Other},
      {"filen är för stor (över 25 MB)", DocumentErrorKind::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(document_error_kind(c.text), c.kind);
  }
}

}  // namespace
}  // namespace tavro
