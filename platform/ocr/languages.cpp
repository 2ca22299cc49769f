// Which language data the engine is made for: Swedish, English, then the user's
// profile languages, each only when its data file is installed.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <utility>

#include "platform/errors/error_text.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/path_look.hpp"
#include "platform/ocr/ocr.hpp"

namespace tavro::platform {
namespace {

// Where Debian's tesseract-ocr-* packages put the data files.
constexpr std::string_view SYSTEM_TESSDATA = "/usr/share/tesseract-ocr/5/tessdata";

// Two-letter language codes of the locale to the names of Tesseract's data files.
constexpr std::pair<std::string_view, std::string_view> TESSERACT_CODES[] = {
    {"af", "afr"}, {"ar", "ara"}, {"be", "bel"}, {"bg", "bul"}, {"bn", "ben"}, {"ca", "cat"},
    {"cs", "ces"}, {"cy", "cym"}, {"da", "dan"}, {"de", "deu"}, {"el", "ell"}, {"en", "eng"},
    {"eo", "epo"}, {"es", "spa"}, {"et", "est"}, {"eu", "eus"}, {"fa", "fas"}, {"fi", "fin"},
    {"fo", "fao"}, {"fr", "fra"}, {"ga", "gle"}, {"gl", "glg"}, {"he", "heb"}, {"hi", "hin"},
    {"hr", "hrv"}, {"hu", "hun"}, {"id", "ind"}, {"is", "isl"}, {"it", "ita"}, {"ja", "jpn"},
    {"ko", "kor"}, {"lt", "lit"}, {"lv", "lav"}, {"nb", "nor"}, {"nl", "nld"}, {"nn", "nor"},
    {"no", "nor"}, {"pl", "pol"}, {"pt", "por"}, {"ro", "ron"}, {"ru", "rus"}, {"sk", "slk"},
    {"sl", "slv"}, {"sr", "srp"}, {"sv", "swe"}, {"tr", "tur"}, {"uk", "ukr"}, {"zh", "chi_sim"},
};

std::string getenv_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// "sv_SE.UTF-8@euro" → "sv"; C and POSIX (with any codeset) name no language.
std::optional<std::string_view> tesseract_code(std::string_view locale) {
  const auto end = locale.find_first_of("_.@");
  std::string language(locale.substr(0, end));
  std::transform(language.begin(), language.end(), language.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (language.empty() || language == "c" || language == "posix") return std::nullopt;
  const auto found = std::find_if(std::begin(TESSERACT_CODES), std::end(TESSERACT_CODES),
                                  [&](const auto& entry) { return entry.first == language; });
  if (found == std::end(TESSERACT_CODES)) return std::nullopt;
  return found->second;
}

void add_unique(std::vector<std::string>& list, std::string_view code) {
  if (std::find(list.begin(), list.end(), code) == list.end()) list.emplace_back(code);
}

}  // namespace

LocaleEnvironment LocaleEnvironment::from_process() {
  return {getenv_or_empty("LANGUAGE"), getenv_or_empty("LC_ALL"), getenv_or_empty("LC_MESSAGES"),
          getenv_or_empty("LANG")};
}

std::filesystem::path tessdata_dir() {
  const char* prefix = std::getenv("TESSDATA_PREFIX");
  if (prefix != nullptr && *prefix != '\0') return prefix;
  return std::filesystem::path(SYSTEM_TESSDATA);
}

std::vector<std::string> profile_ocr_languages(const LocaleEnvironment& environment) {
  std::vector<std::string> codes;
  std::string_view list = environment.language;
  while (!list.empty()) {
    const auto colon = list.find(':');
    if (const auto code = tesseract_code(list.substr(0, colon))) add_unique(codes, *code);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  for (const std::string* value :
       {&environment.lc_all, &environment.lc_messages, &environment.lang}) {
    if (const auto code = tesseract_code(*value)) add_unique(codes, *code);
  }
  return codes;
}

std::expected<std::vector<std::string>, std::error_code> ocr_language_candidates(
    const std::filesystem::path& tessdata, std::span<const std::string> profile) {
  std::vector<std::string> wanted{"swe", "eng"};
  for (const auto& code : profile) add_unique(wanted, code);
  std::vector<std::string> installed;
  for (const auto& code : wanted) {
    // Script detection and equations are helpers, not languages to read text in.
    if (code == "osd" || code == "equ") continue;
    const auto status = path_status(tessdata / (code + ".traineddata"));
    if (!status && is_shortage_error(status.error())) return std::unexpected(status.error());
    if (status && *status && (*status)->kind == PathKind::File) installed.push_back(code);
  }
  return installed;
}

std::string ocr_languages_unsearched_text(const std::error_code& error) {
  return "textigenkänningens språkdata kunde inte sökas: " + error_text(error) + " (felkod " +
         std::to_string(error.value()) + ")";
}

std::expected<bool, std::error_code> look_for_ocr() {
  // Looking for the data file is enough to know an engine can be made, and costs a
  // stat instead of the 150 ms of loading one. The answer is kept for the process once
  // a look gave it; a look this process lacked the memory or descriptors for gave none,
  // so the next call looks again.
  static std::atomic<int> known{-1};
  if (const int answer = known.load(); answer >= 0) return answer == 1;
  const auto installed = ocr_language_candidates(
      tessdata_dir(), profile_ocr_languages(LocaleEnvironment::from_process()));
  if (!installed) return std::unexpected(installed.error());
  known.store(installed->empty() ? 0 : 1);
  return !installed->empty();
}

bool ocr_available() { return look_for_ocr().value_or(false); }

}  // namespace tavro::platform
