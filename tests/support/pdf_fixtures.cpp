/*
 * Makes PDF and PNG fixtures. cairo draws text pages, or pictures of text standing for scans, into
 * memory through append. raw_pdf writes a PDF by hand, object by object with its cross-reference
 * table, so a page can carry a crop box, rotation, image, form widget or broken tree entry, and
 * the page count can be wrong. encrypted_pdf has mutool lock an existing PDF.
 */
#include "tests/support/pdf_fixtures.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace tavro::testing {
namespace {

// cairo's write callback: appends each chunk to the Bytes given as closure and never reports a
// failure.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<Bytes*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

// getline drops the newlines; a trailing newline adds no empty line, and empty text gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void draw_lines(cairo_t* cr, std::span<const std::string> lines, double size, double x, double y) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Baselines are 1.5 font sizes apart from y: with size 12 and y 72 the third line is at 72 + 2
    // * 18 = 108.
    cairo_move_to(cr, x, y + static_cast<double>(i) * size * 1.5);
    cairo_show_text(cr, lines[i].c_str());
  }
}

// A white picture of the columns of lines, each starting at its x, 2 pixels a page unit
// of an A4 page.
cairo_surface_t* text_picture(
    std::initializer_list<std::pair<double, std::span<const std::string>>> columns) {
  // The picture is twice the page each way, painted back at half scale, so 36-pixel text shows as
  // 18 page units.
  cairo_surface_t* surface = cairo_image_surface_create(
      CAIRO_FORMAT_RGB24, static_cast<int>(A4_WIDTH * 2), static_cast<int>(A4_HEIGHT * 2));
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  // Every column's first baseline is 160 pixels down, with 54 pixels between lines at size 36.
  for (const auto& [x, lines] : columns) draw_lines(cr, lines, 36, x, 160);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  return surface;
}

// A PDF page of nothing but `picture`, which it takes.
void paint_picture(cairo_t* cr, cairo_surface_t* picture) {
  cairo_scale(cr, 0.5, 0.5);
  cairo_set_source_surface(cr, picture, 0, 0);
  cairo_paint(cr);
  // Painting is done and the source holds its own reference, so dropping the caller's one here
  // frees the picture once that goes.
  cairo_surface_destroy(picture);
}

std::string number(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A PDF of one page per text, each drawn by `draw` on a fresh graphics state.
template <typename Draw>
Bytes cairo_pdf(std::span<const std::string> pages, double width, double height, Draw draw) {
  Bytes out;
  // The surface writes into out through append; finishing it flushes the last bytes before out is
  // returned.
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append, &out, width, height);
  cairo_t* cr = cairo_create(surface);
  for (const auto& page : pages) {
    // save and restore keep one page's scale or colour from carrying into the next.
    cairo_save(cr);
    draw(cr, page);
    cairo_restore(cr);
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
  return out;
}

std::string content_stream(const RawPage& page) {
  if (!page.compressed) {
    return "<< /Length " + std::to_string(page.content.size()) + " >>\nstream\n" + page.content +
           "\nendstream";
  }
  // compressBound is the most compress2 can produce; size then holds the real length, used to
  // shrink packed and for /Length.
  uLongf size = compressBound(page.content.size());
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                reinterpret_cast<const Bytef*>(page.content.data()), page.content.size(),
                Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  packed.resize(size);
  return "<< /Length " + std::to_string(size) + " /Filter /FlateDecode >>\nstream\n" + packed +
         "\nendstream";
}

}  // namespace

Bytes text_pdf(std::span<const std::string> pages, double width, double height) {
  return cairo_pdf(pages, width, height, [](cairo_t* cr, const std::string& page) {
    draw_lines(cr, split_lines(page), 12, 56, 72);
  });
}

Bytes scanned_pdf(std::span<const std::string> pages) {
  return cairo_pdf(pages, A4_WIDTH, A4_HEIGHT, [](cairo_t* cr, const std::string& page) {
    const auto lines = split_lines(page);
    paint_picture(cr, text_picture({{80, lines}}));
  });
}

Bytes scanned_columns_pdf(std::span<const std::string> left, std::span<const std::string> right) {
  const std::string one_page;
  // One empty page text makes cairo_pdf draw exactly one page; the drawing ignores it and paints
  // both columns.
  return cairo_pdf(std::span(&one_page, 1), A4_WIDTH, A4_HEIGHT, [&](cairo_t* cr, const std::string&) {
    // A4_WIDTH + 40 picture pixels is 20 page units past the page's middle once halved.
    paint_picture(cr, text_picture({{80, left}, {A4_WIDTH + 40, right}}));
  });
}

Bytes text_png(std::span<const std::string> lines) {
  cairo_surface_t* picture = text_picture({{80, lines}});
  Bytes out;
  cairo_surface_write_to_png_stream(picture, append, &out);
  cairo_surface_destroy(picture);
  return out;
}

std::string text_content(double x, double y, std::span<const std::string> lines) {
  std::string content;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each line is its own BT block 14 units below the one before: at y 700 the lines sit at 700,
    // 686, 672. Lines go between parentheses as given, so they must already be valid PDF string
    // text.
    content += "BT /F1 12 Tf " + number(x) + " " + number(y - 14.0 * static_cast<double>(i)) +
               " Td (" + lines[i] + ") Tj ET\n";
  }
  return content;
}

Bytes raw_pdf(std::span<const RawPage> pages, std::optional<std::uint64_t> claimed_count) {
  // Objects: 1 catalog, 2 page tree, 3 font, 4 image, then per page: page, contents and
  // with a form field its widget and the widget's appearance.
  std::vector<std::string> objects(4);
  std::string kids;
  std::string fields;
  for (const auto& page : pages) {
    // Object n sits at index n-1: the first page is 5, its contents 6, with a form field 7 and 8,
    // and the next page 9.
    const std::size_t page_id = objects.size() + 1;
    const std::size_t contents_id = page_id + 1;
    std::string dict = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + number(page.width) + " " +
                       number(page.height) + "]";
    if (page.crop_box) {
      const auto& c = *page.crop_box;
      dict += " /CropBox [" + number(c[0]) + " " + number(c[1]) + " " + number(c[2]) + " " +
              number(c[3]) + "]";
    }
    if (page.rotate != 0) dict += " /Rotate " + std::to_string(page.rotate);
    dict += " /Resources << /Font << /F1 3 0 R >>";
    if (page.with_image) dict += " /XObject << /Im1 4 0 R >>";
    dict += " >> /Contents " + std::to_string(contents_id) + " 0 R";
    if (page.form_field) {
      const std::string widget = std::to_string(contents_id + 1) + " 0 R";
      dict += " /Annots [" + widget + "]";
      fields += widget + " ";
    }
    dict += " >>";
    // A page-tree node that counts one page and holds none: the page cannot be found.
    objects.push_back(
        page.broken ? std::string("<< /Type /Pages /Parent 2 0 R /Count 1 /Kids [] >>") : dict);
    // The contents are pushed for a broken page too, so later object numbers stay as counted.
    objects.push_back(content_stream(page));
    if (page.form_field) {
      // A push button whose appearance is a black square over its whole rectangle.
      const std::string look = "0 0 0 rg 0 0 200 200 re f";
      // Ff 65536 sets the push-button flag, bit 17.
      objects.push_back(
          "<< /Type /Annot /Subtype /Widget /FT /Btn /Ff 65536 /T (knapp) /F 4 "
          "/Rect [100 100 300 300] /P " +
          std::to_string(page_id) + " 0 R /AP << /N " + std::to_string(contents_id + 2) +
          " 0 R >> >>");
      objects.push_back("<< /Type /XObject /Subtype /Form /BBox [0 0 200 200] /Length " +
                        std::to_string(look.size()) + " >>\nstream\n" + look + "\nendstream");
    }
    kids += std::to_string(page_id) + " 0 R ";
  }
  objects[0] = fields.empty()
                   ? "<< /Type /Catalog /Pages 2 0 R >>"
                   : "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [" + fields + "] >> >>";
  // claimed_count lets /Count disagree with the kids listed; without it the real page count is
  // written.
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " +
               std::to_string(claimed_count.value_or(pages.size())) + " >>";
  objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  // A 16 by 16 grey image at one byte a pixel is 256 bytes, matching /Length 256.
  const std::string grey(16 * 16, '\x80');
  objects[3] =
      "<< /Type /XObject /Subtype /Image /Width 16 /Height 16 /ColorSpace /DeviceGray "
      "/BitsPerComponent 8 /Length 256 >>\nstream\n" +
      grey + "\nendstream";

  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // Entry 0 is the free-list head, so the table and /Size count the objects plus one.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const auto offset : offsets) {
    // Each entry is exactly 20 bytes, a ten-digit offset, space, five-digit generation, space, n,
    // space, newline; 21 leaves room for the terminating zero.
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return Bytes(out.begin(), out.end());
}

Bytes encrypted_pdf(const Bytes& pdf, const std::string& user, const std::string& owner,
                    const std::filesystem::path& work_dir) {
  const auto plain = work_dir / "plain-for-encryption.pdf";
  const auto locked = work_dir / "encrypted.pdf";
  write_file(plain, pdf);
  const pid_t pid = ::fork();
  // exec replaces the child with mutool; _exit(127) is reached only when exec fails and skips the
  // parent's exit handlers.
  if (pid == 0) {
    ::execlp("mutool", "mutool", "clean", "-E", "aes-256", "-U", user.c_str(), "-O", owner.c_str(),
             plain.c_str(), locked.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  // A failed fork or wait, or anything but a normal exit with status 0, throws; only then is the
  // locked file read.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    throw std::runtime_error("mutool clean failed");
  }
  return read_file(locked);
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tavro::testing
