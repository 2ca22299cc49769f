/*
 * Opens a PDF through the engine, using a block reader over a file descriptor, and walks it in
 * three passes. The first reads every page's text layer, the second recognises pages whose text is
 * sparse, and the third renders PNG images of pages that look visual. PdfFile records the first
 * device error seen by any read, and read_pdf lets it override whatever the walk produced, because
 * engine errors cannot say that the drive failed. OpenDocument and PageHandle release engine
 * objects on every return path. Recognised text replaces a page's text only when it is not sparse
 * itself, and such pages get no image.
 */
#include "core/extract/pdf_child/pdf_mode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/extract/pdf_child/page_recognizer.hpp"
#include "core/extract/pdf_child/render.hpp"
#include "core/unicode.hpp"
#include "platform/errors/error_text.hpp"
#include "platform/fs/file.hpp"

namespace tavro::pdf_child {
namespace {

std::string engine_error_text(unsigned long code) {
  switch (code) {
    case pdfium::FPDF_ERR_FILE: return "PDF-motorn kunde inte läsa filen";
    case pdfium::FPDF_ERR_FORMAT: return "filen är ingen giltig PDF (formatfel)";
    case pdfium::FPDF_ERR_SECURITY: return "PDF-filens säkerhetshanterare stöds inte";
    case pdfium::FPDF_ERR_PAGE: return "PDF-filens sidor kunde inte läsas (sidfel)";
    // Unknown codes keep their number in the text.
    default: return "PDF-motorn gav ett okänt fel (kod " + std::to_string(code) + ")";
  }
}

// The open file behind the engine's block reader. The engine hears only that a read
// failed, and makes of it a format error or a page it cannot load; the file keeps the
// first failure of its drive, so the walk can tell the user's drive from a damaged PDF.
struct PdfFile {
  int fd = -1;
  FPDF_FILEACCESS access{};
  int device_error = 0;  // the errno of the first read the drive failed; 0 while none

  PdfFile() = default;
  PdfFile(const PdfFile&) = delete;
  PdfFile& operator=(const PdfFile&) = delete;
  ~PdfFile() {
    if (fd >= 0) ::close(fd);
  }

  static int read_block(void* param, unsigned long position, unsigned char* buffer,
                        unsigned long size) {
    // open set m_Param to this PdfFile, so the callback reaches the descriptor and the error slot
    // through it.
    auto* file = static_cast<PdfFile*>(param);
    std::size_t done = 0;
    while (done < size) {
      // pread at an absolute offset needs no seek state, so the engine may ask for blocks in any
      // order.
      const ssize_t n =
          ::pread(file->fd, buffer + done, size - done, static_cast<off_t>(position + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && file->device_error == 0 && platform::is_device_error(errno)) {
        file->device_error = errno;
      }
      // Zero bytes, meaning end of file before size bytes were read, also counts as a failure: the
      // engine gets 1 only for a full block.
      if (n <= 0) return 0;
      done += static_cast<std::size_t>(n);
    }
    return 1;
  }

  std::optional<PdfError> open(const std::filesystem::path& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    // A failure of either open or fstat is reported with the errno of the step that failed. A
    // descriptor already opened is closed by the destructor.
    if (fd < 0 || ::fstat(fd, &info) != 0) {
      const int code = errno;
      if (platform::is_device_error(code)) return unreachable(code);
      return PdfError{
          PdfError::Damaged{"PDF-filen kunde inte öppnas: " + platform::error_text(code)}};
    }
    // The engine learns the length once, from fstat, and reads the file only through read_block.
    access.m_FileLen = static_cast<unsigned long>(info.st_size);
    access.m_GetBlock = read_block;
    access.m_Param = this;
    return std::nullopt;
  }

  // Once the drive failed a read, whatever the engine made of the file is not the
  // file's: the failure, or a walk that may lack pages, becomes the drive's.
  std::optional<PdfError> drive_failure() const {
    // Stays empty unless read_block recorded a device error.
    if (device_error == 0) return std::nullopt;
    return unreachable(device_error);
  }

  static PdfError unreachable(int code) {
    return PdfError{PdfError::Unreachable{platform::file_error_from_errno(code).text()}};
  }
};

// The open document with its form environment; closed in order on destruction.
struct OpenDocument {
  const PdfiumFunctions& fn;
  FPDF_DOCUMENT document = nullptr;
  FPDF_FORMFILLINFO form_info{};
  FPDF_FORMHANDLE form = nullptr;

  explicit OpenDocument(const PdfiumFunctions& f) : fn(f) {}
  OpenDocument(const OpenDocument&) = delete;
  OpenDocument& operator=(const OpenDocument&) = delete;
  // The form environment is left before the document it belongs to is closed.
  ~OpenDocument() {
    if (form != nullptr) fn.exit_form_fill_environment(form);
    if (document != nullptr) fn.close_document(document);
  }
};

struct PageCloser {
  const PdfiumFunctions* fn;
  void operator()(fpdf_page_t__* page) const { fn->close_page(page); }
};
using PageHandle = std::unique_ptr<fpdf_page_t__, PageCloser>;

PageHandle load_page(const PdfiumFunctions& fn, FPDF_DOCUMENT document, std::size_t index) {
  return PageHandle{fn.load_page(document, static_cast<int>(index)), PageCloser{&fn}};
}

// The page's text in the visible page's frame; none when its text layer fails.
std::optional<std::string> page_text(const PdfiumFunctions& fn, FPDF_PAGE page) {
  FPDF_TEXTPAGE text = fn.text_load_page(page);
  if (text == nullptr) return std::nullopt;
  const double width = fn.get_page_width(page);
  const double height = fn.get_page_height(page);
  std::u16string units;
  // The first call passes no buffer and returns the number of UTF-16 units. The box runs from left
  // 0 and top height to right width and bottom 0, the page's full extent.
  const int count = fn.text_get_bounded_text(text, 0, height, width, 0, nullptr, 0);
  if (count > 0) {
    units.resize(static_cast<std::size_t>(count));
    const int copied = fn.text_get_bounded_text(text, 0, height, width, 0,
                                                reinterpret_cast<FPDF_WCHAR*>(units.data()), count);
    // The copied count may differ from the first one. Clamping keeps the size within the buffer,
    // and a negative result empties it.
    units.resize(static_cast<std::size_t>(std::clamp(copied, 0, count)));
  }
  fn.text_close_page(text);
  return utf16_to_utf8(units);
}

bool is_sparse(const std::string& text) {
  // The same threshold decides both whether a page wants recognition and whether recognised text
  // is accepted.
  return count_letters_and_digits(text) < USABLE_TEXT_LETTERS;
}

}  // namespace

std::string utf16_to_utf8(std::u16string_view units) {
  while (!units.empty() && units.back() == 0) units.remove_suffix(1);
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate without a low one after it, or a lone low surrogate, makes the whole
      // result empty.
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return {};
      // Example: 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return {};
    }
    append_utf8(out, c);
  }
  return out;
}

bool page_is_visual(const PdfiumFunctions& fn, FPDF_PAGE page) {
  const int count = fn.page_count_objects(page);
  int paths = 0;
  for (int i = 0; i < count; ++i) {
    FPDF_PAGEOBJECT object = fn.page_get_object(page, i);
    if (object == nullptr) continue;
    const int type = fn.page_obj_get_type(object);
    if (type == pdfium::FPDF_PAGEOBJ_PATH) {
      ++paths;
    } else if (type == pdfium::FPDF_PAGEOBJ_IMAGE) {
      FS_QUADPOINTSF q{};
      if (fn.page_obj_get_rotated_bounds(object, &q) == 0) continue;
      // An image is measured by the axis-aligned box around its rotated corners, and both sides
      // must reach VISUAL_IMAGE_SIDE.
      const auto [min_x, max_x] = std::minmax({q.x1, q.x2, q.x3, q.x4});
      const auto [min_y, max_y] = std::minmax({q.y1, q.y2, q.y3, q.y4});
      // One large image decides at once; otherwise the path count decides after all objects have
      // been seen.
      if (max_x - min_x >= VISUAL_IMAGE_SIDE && max_y - min_y >= VISUAL_IMAGE_SIDE) return true;
    }
  }
  return paths >= VISUAL_PATH_OBJECTS;
}

namespace {

// The three passes over the opened file.
std::expected<PdfAnswer, PdfError> walk_pdf(const PdfiumFunctions& fn, PdfFile& file,
                                            const PdfRequest& request) {
  OpenDocument doc(fn);
  doc.document = fn.load_custom_document(&file.access, nullptr);
  if (doc.document == nullptr) {
    const unsigned long code = fn.get_last_error();
    // A password error is its own kind, with no message. Every other load failure is Damaged, with
    // the engine's code put into words.
    if (code == pdfium::FPDF_ERR_PASSWORD) return std::unexpected(PdfError{PdfError::Password{}});
    return std::unexpected(PdfError{PdfError::Damaged{engine_error_text(code)}});
  }
  // A form environment is made only for documents that have forms; render_page receives it, or
  // null otherwise.
  if (fn.get_form_type(doc.document) != pdfium::FORMTYPE_NONE) {
    doc.form_info.version = 1;
    doc.form = fn.init_form_fill_environment(doc.document, &doc.form_info);
  }

  // Pass 1: the text layer.
  PdfAnswer answer;
  std::vector<std::size_t> to_recognise;  // page indexes
  std::vector<std::size_t> visual;        // page indexes that qualify for an image
  for (std::size_t i = 0;
       i < static_cast<std::size_t>(std::max(fn.get_page_count(doc.document), 0)); ++i) {
    const PageHandle page = load_page(fn, doc.document, i);
    if (!page) {
      // A page that will not load keeps an empty entry, so indexes stay aligned with page numbers.
      // Only a failed text layer fails the whole walk.
      answer.pages.emplace_back();
      continue;
    }
    auto text = page_text(fn, page.get());
    if (!text) {
      return std::unexpected(PdfError{
          PdfError::Damaged{"texten på sidan " + std::to_string(i + 1) + " kunde inte läsas"}});
    }
    // Recognition is wanted only when it was requested and the text layer is sparse.
    const bool recognise = request.do_ocr && is_sparse(*text);
    if (recognise) to_recognise.push_back(i);
    // Every page is tested: which 40 get an image depends on recognition and on
    // renderings that may fail, both known only later.
    if (request.do_visuals && page_is_visual(fn, page.get())) visual.push_back(i);
    answer.pages.push_back(std::move(*text));
  }

  // Pass 2: recognition of the sparse pages, all cores.
  std::vector<bool> replaced(answer.pages.size(), false);
  if (!to_recognise.empty()) {
    // Slots are positions in to_recognise, not page indexes: slot 0 is the first sparse page.
    PageRecognizer recognizer(request.ocr_threads, to_recognise.size());
    for (std::size_t slot = 0; slot < to_recognise.size(); ++slot) {
      const PageHandle page = load_page(fn, doc.document, to_recognise[slot]);
      // A page that fails to load or render is never submitted, and its slot stays empty.
      if (!page) continue;
      auto image = render_page(fn, doc.form, page.get(), OCR_RENDER);
      if (image) recognizer.submit(slot, std::move(*image));
    }
    auto results = recognizer.finish();
    for (std::size_t slot = 0; slot < to_recognise.size(); ++slot) {
      // Recognised text that is sparse as well leaves the text layer's text in place.
      if (!results[slot] || is_sparse(*results[slot])) continue;
      const std::size_t i = to_recognise[slot];
      answer.pages[i] = std::move(*results[slot]);
      replaced[i] = true;
      // ocr_pages holds one-based page numbers in ascending order, since slots follow page order.
      answer.ocr_pages.push_back(static_cast<std::uint32_t>(i + 1));
    }
  }

  // Pass 3: page images.
  for (const std::size_t i : visual) {
    // Stops at MAX_PAGE_IMAGES. Pages whose text came from recognition are passed over, so they
    // use up none of that allowance.
    if (answer.visuals.size() >= MAX_PAGE_IMAGES) break;
    if (replaced[i]) continue;
    const PageHandle page = load_page(fn, doc.document, i);
    if (!page) continue;
    const auto image = render_page(fn, doc.form, page.get(), PAGE_IMAGE_RENDER);
    if (!image) continue;
    // A page whose PNG encoding fails is simply left out.
    auto png = encode_png(*image);
    if (png)
      answer.visuals.push_back(PageImage{static_cast<std::uint32_t>(i + 1), std::move(*png)});
  }
  return answer;
}

}  // namespace

std::expected<PdfAnswer, PdfError> read_pdf(const PdfiumFunctions& fn, const PdfRequest& request) {
  PdfFile file;
  if (auto error = file.open(request.pdf_path)) return std::unexpected(std::move(*error));
  auto answer = walk_pdf(fn, file, request);
  // This is checked after the walk, whether it succeeded or failed: a read the drive failed turns
  // either result into Unreachable.
  if (auto failed = file.drive_failure()) return std::unexpected(std::move(*failed));
  return answer;
}

}  // namespace tavro::pdf_child
