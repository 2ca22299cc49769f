// The document list and its changes since an earlier answer, the passage behind a cited
// source, whether an answer is stale, and opening a document or the data folder in the
// desktop's file manager.
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/answer/conversation_store.hpp"
#include "core/index/document_list.hpp"
#include "core/index/documents.hpp"
#include "core/result.hpp"
#include "core/service/maintenance.hpp"
#include "core/service/service.hpp"
#include "platform/errors/error_text.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/path_look.hpp"
#include "shell/commands/page_commands.hpp"

namespace tavro::shell {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Texts sent to the page when the file no longer resolves, when it resolves outside the source
// root or is no regular file, and when no opener is set.
inline constexpr std::string_view FILE_GONE = "filen finns inte längre";
inline constexpr std::string_view OUTSIDE_ROOT = "filen ligger utanför rotmappen";
inline constexpr std::string_view NO_FILE_MANAGER = "filhanteraren kan inte startas";

// A locator member as an unsigned 32-bit number; none unless it is one.
std::optional<std::uint32_t> locator_number(const json& locator, const char* key) {
  const auto found = locator.find(key);
  if (found == locator.end() || !found->is_number_integer()) return std::nullopt;
  // Non-negative integers are held as unsigned and negative ones as signed, so both branches are
  // needed. For example, 7 gives 7, 5000000000 exceeds UINT32_MAX and gives none, and -1 takes the
  // signed branch and also gives none.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  const auto value = found->get<std::int64_t>();
  if (value < 0 || value > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// True only when the member is present, is a boolean and is true, so a string "true" or the number
// 1 gives false.
bool locator_switch(const json& locator, const char* key) {
  const auto found = locator.find(key);
  return found != locator.end() && found->is_boolean() && found->get<bool>();
}

// Reads one chunk's passage with its document's details and builds the reply with a fixed member
// order. A chunk with no row replies null rather than failing.
CommandResult source_detail(Service& service, std::int64_t chunk_id) {
  auto store = TAVRO_TRY(open_store(service));
  auto row = TAVRO_TRY(read_source_passage(store, chunk_id));
  if (!row) return nullptr;

  // A locator that does not parse, or is no object, gives every default.
  json locator = json::parse(row->locator_json, nullptr, false);
  if (!locator.is_object()) locator = json::object();
  const auto page = locator_number(locator, "page");

  ordered_json passage;
  passage["chunk_id"] = chunk_id;
  passage["document_id"] = row->document_id;
  passage["rel_path"] = std::move(row->rel_path);
  passage["title"] = std::move(row->title);
  passage["heading_path"] = std::move(row->heading_path);
  passage["text"] = std::move(row->text);
  // An absent or out-of-range line number becomes 0, while an absent page becomes null.
  passage["line_start"] = locator_number(locator, "line_start").value_or(0);
  passage["line_end"] = locator_number(locator, "line_end").value_or(0);
  passage["page"] = page ? ordered_json(*page) : ordered_json(nullptr);
  passage["paragraphs"] = locator_switch(locator, "paragraphs");
  passage["ocr"] = locator_switch(locator, "ocr");
  passage["vision"] = locator_switch(locator, "vision");
  passage["document_status"] = std::move(row->document_status);
  passage["version"] = std::move(row->version);
  return passage;
}

// Replies with what answer_sources_changed reports for the message. A failure to open the store or
// to read from it fails the command.
CommandResult answer_is_stale(Service& service, std::int64_t message_id) {
  auto store = TAVRO_TRY(open_store(service));
  return TAVRO_TRY(answer_sources_changed(store, message_id));
}

// Compares whole path components, root first, and is true only when every root component matches
// and the file has at least one more, so the root is not under itself. For example, root /a/b with
// file /a/b/c gives true, while /a/bc gives false because bc differs from b, which a plain string
// prefix test would miss.
bool lies_under(const std::filesystem::path& file, const std::filesystem::path& root) {
  auto part = file.begin();
  for (const auto& component : root) {
    // A root written with a trailing separator ends in an empty component.
    if (component.empty()) continue;
    if (part == file.end() || *part != component) return false;
    ++part;
  }
  return part != file.end();
}

// Hands the path to the opener seam. An absent seam or an opener error becomes a message error,
// and success replies null.
CommandResult open_with(const CommandContext& context, const std::filesystem::path& path) {
  if (!context.seams->open_path)
    return std::unexpected(ServiceError::Message{std::string(NO_FILE_MANAGER)});
  auto opened = context.seams->open_path(path);
  if (!opened) return std::unexpected(ServiceError::Message{std::move(opened).error()});
  return nullptr;
}

CommandResult shortage(const std::error_code& error) {
  return std::unexpected(LibraryError::shortage(error));
}

// The braces end the store's life before the opener runs, leaving only the resolved path.
CommandResult open_original(const CommandContext& context, const std::string& rel_path) {
  std::filesystem::path file;
  {
    auto store = TAVRO_TRY(open_store(*context.svc));
    const auto source = TAVRO_TRY(current_source(store));
    const auto root_path = TAVRO_TRY(source_root_path(store, source));

    // A look this process lacked the descriptors or memory for says nothing of the root
    // or the file: the shortage is the answer, not "gone" or "outside".
    std::error_code error;
    // The root is resolved too, so both sides of the comparison in lies_under have the same
    // canonical form.
    const auto root = std::filesystem::canonical(root_path, error);
    if (error && platform::is_shortage_error(error)) return shortage(error);
    if (error) {
      return std::unexpected(ServiceError::Message{"rotmappen kan inte läsas: " + platform::error_text(error)});
    }
    // canonical resolves symlinks and .. parts, so a rel_path such as ../x or a link leading out
    // of the root ends up outside it and is refused just below.
    file = std::filesystem::canonical(root / rel_path, error);
    if (error && platform::is_shortage_error(error)) return shortage(error);
    if (error) return std::unexpected(ServiceError::Message{std::string(FILE_GONE)});
    if (!lies_under(file, root)) {
      return std::unexpected(ServiceError::Message{std::string(OUTSIDE_ROOT)});
    }
    // A status error that is no shortage, a path that does not exist, or anything but a regular
    // file, such as a directory, all get the outside-root text.
    const auto status = platform::path_status(file);
    if (!status && platform::is_shortage_error(status.error())) return shortage(status.error());
    if (!status || !*status || (*status)->kind != platform::PathKind::File) {
      return std::unexpected(ServiceError::Message{std::string(OUTSIDE_ROOT)});
    }
  }
  return open_with(context, file);
}

}  // namespace

// Commands with arguments decode them when the call is built, so a missing or mistyped key fails
// before any store work starts.
void add_document_commands(Router& router) {
  router.add({"list_documents", RunMode::Task, true,
              no_arguments([](const CommandContext& context) -> CommandResult {
                auto store = TAVRO_TRY(open_store(*context.svc));
                const auto rows = TAVRO_TRY(list_document_rows(store));
                return document_list_json(rows);
              })});

  router.add(
      {"list_document_changes", RunMode::Task, true,
       [](const CommandContext& context, const Arguments& args) -> ArgumentResult<CommandCall> {
         const auto since = TAVRO_TRY(args.identifier("since"));
         return CommandCall([context, since]() -> CommandResult {
           auto store = TAVRO_TRY(open_store(*context.svc));
           const auto changes = TAVRO_TRY(list_document_changes(store, since));
           return document_changes_json(changes);
         });
       }});

  router.add(
      {"source_detail", RunMode::Task, true,
       [](const CommandContext& context, const Arguments& args) -> ArgumentResult<CommandCall> {
         const auto chunk_id = TAVRO_TRY(args.identifier("chunkId"));
         return CommandCall([context, chunk_id] { return source_detail(*context.svc, chunk_id); });
       }});

  router.add(
      {"answer_is_stale", RunMode::Task, true,
       [](const CommandContext& context, const Arguments& args) -> ArgumentResult<CommandCall> {
         const auto message_id = TAVRO_TRY(args.identifier("messageId"));
         return CommandCall(
             [context, message_id] { return answer_is_stale(*context.svc, message_id); });
       }});

  router.add(
      {"open_original", RunMode::Task, true,
       [](const CommandContext& context, const Arguments& args) -> ArgumentResult<CommandCall> {
         // The text is moved into the call, and the check against the root uses whatever root is
         // current when the call runs.
         auto rel_path = TAVRO_TRY(args.text("relPath"));
         return CommandCall([context, rel_path = std::move(rel_path)] {
           return open_original(context, rel_path);
         });
       }});

  router.add(
      {"open_data_dir", RunMode::Inline, true, no_arguments([](const CommandContext& context) {
         // Runs inline rather than as a task, and opens the folder that holds the database file.
         return open_with(context, parent_folder(context.svc->db_path));
       })});
}

}  // namespace tavro::shell
