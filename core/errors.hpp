// The error enumerations of the core and their Swedish display texts.
//
// Each error is a value: a std::variant of its cases, each case a small struct with the
// payload the case carries. `text()` gives the text a user sees; a command hands exactly
// that text to the page. Wrapping goes innermost first (a SQLite failure becomes
// DbError::Sqlite, a DbError becomes LibraryError::Db, a LibraryError becomes
// ServiceError::Library) and every wrapper shows its inner text unchanged, so the
// converting constructors below are implicit: TAVRO_TRY relies on them.
//
// RuntimeError also has a diagnostic form (`diagnostic()`), used where the failure of
// a model server is embedded in another text.
//
// Thread-safe: these are plain values.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace tavro {

// A failure reported by the operating system: errno and its text.
struct OsError {
  int code = 0;
  std::string message;

  // The error of the current `errno`, with its text for the user (Swedish for the
  // common errors, platform/errors/error_text.hpp).
  static OsError from_errno();
  static OsError from_code(int code);
  // "Os { code: 2, message: \"No such file or directory\" }"
  std::string diagnostic() const;
  bool operator==(const OsError&) const = default;
};

// Writes `text` between double quotes with backslash escapes for the backslash, the
// double quote, tab, carriage return, line feed and, as \u{hex}, every other control
// character. Letters outside ASCII are written as they are.
std::string quote_diagnostic(std::string_view text);

// Cases without payload compare equal to each other.
#define TAVRO_EMPTY_CASE(Name)                    \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
  }

struct DbError {
  // A failure of the database library: its result code and error text, and for a file
  // it could not open, read or write the errno it recorded then (0: none).
  struct Sqlite {
    int code = 0;
    std::string message;
    int system_error = 0;
    bool operator==(const Sqlite&) const = default;
  };
  // The library file was written by a newer program.
  struct SchemaTooNew {
    std::uint32_t found = 0;
    std::uint32_t supported = 0;
    bool operator==(const SchemaTooNew&) const = default;
  };
  std::variant<Sqlite, SchemaTooNew> value;

  DbError(Sqlite e) : value(std::move(e)) {}
  DbError(SchemaTooNew e) : value(e) {}
  std::string text() const;
  bool operator==(const DbError&) const = default;
};

struct ExtractError {
  TAVRO_EMPTY_CASE(UnknownEncoding);
  TAVRO_EMPTY_CASE(ScannedPdf);
  struct Unreadable {
    std::string reason;
    bool operator==(const Unreadable&) const = default;
  };
  std::variant<UnknownEncoding, ScannedPdf, Unreadable> value;

  ExtractError(UnknownEncoding e) : value(e) {}
  ExtractError(ScannedPdf e) : value(e) {}
  ExtractError(Unreadable e) : value(std::move(e)) {}
  std::string text() const;
  bool operator==(const ExtractError&) const = default;
};

// The failure of a model server or of a request to it.
struct RuntimeError {
  struct Spawn {
    OsError os;
    bool operator==(const Spawn&) const = default;
  };
  struct NotReady {
    std::string reason;
    std::string log_tail;
    bool operator==(const NotReady&) const = default;
  };
  struct Http {
    std::string message;
    bool operator==(const Http&) const = default;
  };
  struct Protocol {
    std::string message;
    bool operator==(const Protocol&) const = default;
  };
  struct Unavailable {
    std::string message;
    bool operator==(const Unavailable&) const = default;
  };
  std::variant<Spawn, NotReady, Http, Protocol, Unavailable> value;

  RuntimeError(Spawn e) : value(std::move(e)) {}
  RuntimeError(NotReady e) : value(std::move(e)) {}
  RuntimeError(Http e) : value(std::move(e)) {}
  RuntimeError(Protocol e) : value(std::move(e)) {}
  RuntimeError(Unavailable e) : value(std::move(e)) {}
  std::string text() const;
  // `Http("…")`, `NotReady { reason: "…", log_tail: "…" }`, `Spawn(Os { … })`.
  std::string diagnostic() const;
  bool operator==(const RuntimeError&) const = default;
};

struct LibraryError {
  TAVRO_EMPTY_CASE(NoRoot);
  // The library holds vectors of another embedding profile; labels "model quant Nd".
  struct ProfileMismatch {
    std::string stored;
    std::string requested;
    bool operator==(const ProfileMismatch&) const = default;
  };
  // The program ran short of its own descriptors or memory (EMFILE, ENFILE, ENOMEM) while
  // it looked at the files, or could not start a thread or a process it needed (EAGAIN,
  // or those): that says nothing of them, and nothing was changed for it.
  struct Shortage {
    int code = 0;
    bool operator==(const Shortage&) const = default;
  };
  std::variant<DbError, RuntimeError, OsError, ExtractError, NoRoot, ProfileMismatch, Shortage>
      value;

  LibraryError(DbError e) : value(std::move(e)) {}
  LibraryError(DbError::Sqlite e) : value(DbError(std::move(e))) {}
  LibraryError(DbError::SchemaTooNew e) : value(DbError(e)) {}
  LibraryError(RuntimeError e) : value(std::move(e)) {}
  LibraryError(OsError e) : value(std::move(e)) {}
  LibraryError(ExtractError e) : value(std::move(e)) {}
  LibraryError(NoRoot e) : value(e) {}
  LibraryError(ProfileMismatch e) : value(std::move(e)) {}
  LibraryError(Shortage e) : value(e) {}
  // The Shortage of a system error (its errno value).
  static LibraryError shortage(const std::error_code& error) { return Shortage{error.value()}; }
  std::string text() const;
  bool operator==(const LibraryError&) const = default;
};

// What every command and worker returns to the shell.
struct ServiceError {
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };
  TAVRO_EMPTY_CASE(Busy);
  TAVRO_EMPTY_CASE(NoRoot);
  std::variant<LibraryError, Message, Busy, NoRoot> value;

  ServiceError(LibraryError e) : value(std::move(e)) {}
  ServiceError(DbError e) : value(LibraryError(std::move(e))) {}
  ServiceError(DbError::Sqlite e) : value(LibraryError(std::move(e))) {}
  ServiceError(OsError e) : value(LibraryError(std::move(e))) {}
  ServiceError(RuntimeError e) : value(LibraryError(std::move(e))) {}
  ServiceError(ExtractError e) : value(LibraryError(std::move(e))) {}
  ServiceError(Message e) : value(std::move(e)) {}
  ServiceError(Busy e) : value(e) {}
  ServiceError(NoRoot e) : value(e) {}
  std::string text() const;
  bool operator==(const ServiceError&) const = default;
};

#undef TAVRO_EMPTY_CASE

// The display text of a ServiceError, as the page shows it.
inline std::string display_service_error(const ServiceError& error) { return error.text(); }

}  // namespace tavro
