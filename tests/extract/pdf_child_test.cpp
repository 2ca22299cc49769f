// The PDF child end to end: the real program started with --extract-pdf, reading PDFs
// made at test time through the real libpdfium.so, read back by the parent's PdfHelper
// or, where the bytes matter, as raw output.
#include <cairo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/extract/pdf_client.hpp"
#include "core/extract/pdf_errors.hpp"
#include "core/extract/pdf_pages.hpp"
#include "platform/process/process.hpp"
#include "tests/support/pdf_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
namespace fixtures = tavro::testing;

const std::filesystem::path PROGRAM = TAVRO_PROGRAM_PATH;
const std::filesystem::path PDFIUM_DIR = TAVRO_PDFIUM_DIR;
const std::filesystem::path LACKING_PDFIUM_DIR = TAVRO_LACKING_PDFIUM_DIR;

// The error as the user reads it: "PDF-filen är skadad ...: {message}" and so on.
std::string describe(const PdfError& error) { return pdf_error_message(error); }
const std::string DAMAGED = "PDF-filen är skadad eller kan inte läsas: ";
const std::string MISSING = "PDF-läsaren (pdfium) saknas: ";
const std::string OTHER = "PDF-fel: ";

struct RawRun {
  int exit_code = -1;
  std::string output;
};

// The child's exact standard output and exit code.
RawRun run_child(std::vector<std::string> args) {
  args.insert(args.begin(), "--extract-pdf");
  auto child =
      platform::system_spawner().spawn({PROGRAM, args, platform::ChildOutput::StdoutPipe, {}, {}});
  if (!child) return {};
  auto reader = platform::PipeReader::start((*child)->take_stdout()).value();
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  auto output = reader.wait_until(deadline);
  RawRun run;
  if (output) run.output = output->bytes;
  for (;;) {
    auto status = (*child)->try_wait();
    if (!status) return run;
    if (*status) {
      run.exit_code = (*status)->value;
      return run;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the child did not end within 120 s";
      (void)(*child)->kill_and_wait();
      return run;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// A page image decoded by cairo: its size and its pixels, 0 by 0 when it is no PNG.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;  // rows top first

  std::array<int, 4> rgba(int x, int y) const {
    const std::uint32_t p = argb.at(static_cast<std::size_t>(y) * width + x);
    return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF),
            static_cast<int>(p & 0xFF), static_cast<int>(p >> 24)};
  }
};

Picture decode_png(const PageImage& image) {
  struct Reader {
    const Bytes* bytes;
    std::size_t at = 0;
  } reader{&image.png};
  cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* data, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        if (r->bytes->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::copy_n(r->bytes->data() + r->at, length, data);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  Picture picture;
  if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
    cairo_surface_flush(surface);
    picture.width = cairo_image_surface_get_width(surface);
    picture.height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    picture.argb.resize(static_cast<std::size_t>(picture.width) * picture.height);
    for (int y = 0; y < picture.height; ++y) {
      std::memcpy(&picture.argb[static_cast<std::size_t>(y) * picture.width],
                  data + static_cast<std::ptrdiff_t>(y) * stride,
                  static_cast<std::size_t>(picture.width) * 4);
    }
  }
  cairo_surface_destroy(surface);
  return picture;
}

class PdfChildProcess : public ::testing::Test {
 protected:
  std::filesystem::path save(const std::string& name, const Bytes& bytes) {
    const auto path = dir_ / name;
    fixtures::write_file(path, bytes);
    return path;
  }
  std::filesystem::path save_raw(const std::string& name,
                                 std::initializer_list<fixtures::RawPage> pages) {
    return save(name, fixtures::raw_pdf(std::vector<fixtures::RawPage>(pages)));
  }
  std::expected<PdfExtraction, PdfError> read(const std::filesystem::path& pdf, bool ocr = false,
                                              bool visuals = false) {
    return helper_.read_pdf_with(pdf, ocr, visuals);
  }

  fixtures::TempDir dir_;
  PdfHelper helper_{PROGRAM, {"--extract-pdf"}, PDFIUM_DIR};
};

fixtures::RawPage text_page(std::initializer_list<std::string> lines, double x = 72,
                            double y = 760) {
  fixtures::RawPage page;
  page.content = fixtures::text_content(x, y, std::vector<std::string>(lines));
  return page;
}

TEST_F(PdfChildProcess, ReadsTheTextOfEveryPage) {
  const std::vector<std::string> pages = {"Första sidan\nandra raden", "Sida två", ""};
  const auto result = read(save("text.pdf", fixtures::text_pdf(pages)));
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  EXPECT_THAT(result->pages, ElementsAre("Första sidan\r\nandra raden", "Sida två", ""));
  EXPECT_THAT(result->ocr_pages, IsEmpty());
  EXPECT_THAT(result->visuals, IsEmpty());
}

// The block texts a reader's pages give once turned into a document.
std::vector<std::string> block_texts(const PdfExtraction& extraction) {
  const auto document = pdf_pages_to_document(extraction.pages, extraction.ocr_pages, "t");
  std::vector<std::string> texts;
  if (document) {
    for (const auto& block : document->blocks) texts.push_back(block.text);
  }
  return texts;
}

// Text for the hand-written pages' font, whose encoding is WinAnsi: the Latin-1
// letters of UTF-8 as single bytes.
std::string winansi(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if ((byte == 0xC2 || byte == 0xC3) && i + 1 < utf8.size()) {
      out += static_cast<char>((static_cast<unsigned char>(utf8[++i]) & 0x3F) | (byte & 3) << 6);
    } else {
      out += utf8[i];
    }
  }
  return out;
}

// Words drawn one by one on a baseline, far apart, as a justified line is.
std::string spread_line(double y, std::initializer_list<std::string> words) {
  std::string content;
  double x = 72;
  for (const auto& word : words) {
    content += fixtures::text_content(x, y, std::vector{winansi(word)});
    x += 90;
  }
  return content;
}

// A hyphen at a line's end joins the word only when the next line of the same block
// goes on in lower case; after a digit the hyphen is part of the word and stays.
TEST_F(PdfChildProcess, AHyphenAtALineEndJoinsOnlyAWordThatGoesOn) {
  const auto result = read(save_raw(
      "hyphen.pdf",
      {text_page({"Ett avstav-", "at ord - och 2024-", "talet, en 10-", winansi("årig plan i Norr-"),
                  "Sverige"})}));
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  EXPECT_THAT(result->pages,
              ElementsAre("Ett avstav\x02\r\nat ord - och 2024-\x02\r\ntalet, en 10-\x02\r\n"
                          "årig plan i Norr-\r\nSverige"));
  EXPECT_THAT(block_texts(*result),
              ElementsAre("Ett avstavat ord - och 2024-talet, en 10-årig plan i Norr- Sverige"));
}

// Hyphens that Swedish hyphenation never leaves at a line's end belong to the text:
// after a capital letter or a word of one letter the hyphen stays and the word goes on;
// before a conjunction it ends a shortened compound and a space follows it.
TEST_F(PdfChildProcess, AHyphenThatBelongsToTheTextStays) {
  std::vector<std::string> lines;
  for (const auto* line :
       {"Alla EU-", "länderna och IT-", "avdelningen har e-", "post. Vårt kvalitets-",
        "och miljöarbete, bygg-", "eller anläggnings-", "samt drift- respektive underhålls-",
        "respektive städkostnader, ett avstav-", "at ord, en ordnings-", "samtal."}) {
    lines.push_back(winansi(line));
  }
  fixtures::RawPage page;
  page.content = fixtures::text_content(72, 760, lines);
  const auto result = read(save("hyphens.pdf", fixtures::raw_pdf(std::vector{page})));
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  EXPECT_THAT(result->pages,
              ElementsAre("Alla EU-\x02\r\nländerna och IT-\x02\r\navdelningen har e-\x02\r\n"
                          "post. Vårt kvalitets-\r\noch miljöarbete, bygg-\r\neller anläggnings-\r\n"
                          "samt drift- respektive underhålls-\r\nrespektive städkostnader, ett "
                          "avstav\x02\r\nat ord, en ordnings\x02\r\nsamtal."));
  EXPECT_THAT(block_texts(*result),
              ElementsAre("Alla EU-länderna och IT-avdelningen har e-post. Vårt kvalitets- och "
                          "miljöarbete, bygg- eller anläggnings- samt drift- respektive underhålls- "
                          "respektive städkostnader, ett avstavat ord, en ordningssamtal."));
}

// The same hyphens in a PDF the office suite wrote (tests/fixtures/office).
TEST_F(PdfChildProcess, HyphensInAnOfficeSuitesPdfReadAsWritten) {
  const auto result = read(std::filesystem::path(TAVRO_OFFICE_FIXTURES) / "bindestreck.pdf");
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  EXPECT_THAT(block_texts(*result),
              ElementsAre("Alla EU-länderna och IT-avdelningen har e-post. Vårt kvalitets- och "
                          "miljöarbete, bygg- eller anläggnings- samt drift- respektive underhålls- "
                          "respektive städkostnader följer ett avstavat ord."));
}

// The footer is drawn after the body, as word processors do: the hyphen before it
// stays, and the footer, a line of its own, is removed as a running footer.
TEST_F(PdfChildProcess, AHyphenBeforeTheFooterKeepsTheFooterALineOfItsOwn) {
  std::vector<fixtures::RawPage> pages;
  const std::vector<std::string> words = {"sjöar", "skogar", "ängar"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    fixtures::RawPage page;
    page.content =
        fixtures::text_content(72, 760, std::vector<std::string>{winansi("Rapport om " + words[i]),
                                                    winansi("och " + words[i] + "s vattenkvalitets-")}) +
        fixtures::text_content(280, 40, std::vector{"Sida " + std::to_string(i + 1) + " av 3"});
    pages.push_back(page);
  }
  const auto result = read(save("footer.pdf", fixtures::raw_pdf(pages)));
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  EXPECT_EQ(result->pages[0], "Rapport om sjöar\r\noch sjöars vattenkvalitets-\r\nSida 1 av 3");
  EXPECT_THAT(block_texts(*result),
              ElementsAre("Rapport om sjöar och sjöars vattenkvalitets-",
                          "Rapport om skogar och skogars vattenkvalitets-",
                          "Rapport om ängar och ängars vattenkvalitets-"));
}

// A justified line whose wide gaps split it is one line again, so its short words are
// not taken for a running header on every page.
TEST_F(PdfChildProcess, AJustifiedLineReadsAsOneLine) {
  std::vector<fixtures::RawPage> pages;
  const std::vector<std::array<std::string, 3>> words = {
      {"Sjöar", "fiske", "bad"}, {"Skogar", "jakt", "svamp"}, {"Ängar", "bete", "hö"}};
  for (const auto& [a, b, c] : words) {
    fixtures::RawPage page;
    page.content = spread_line(760, {a, "och", b, "att", c});
    pages.push_back(page);
  }
  const auto result = read(save("justified.pdf", fixtures::raw_pdf(pages)));
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  EXPECT_EQ(result->pages[0], "Sjöar och fiske att bad");
  EXPECT_THAT(block_texts(*result), ElementsAre("Sjöar och fiske att bad",
                                                "Skogar och jakt att svamp", "Ängar och bete att hö"));
}

// The memory tests give the child 1 GiB instead of its gigabytes for every core: the
// program and a page of capped text fit, a page of millions of characters does not.
PdfHelper helper_within(std::uint64_t address_space) {
  return PdfHelper(PROGRAM, {"--extract-pdf"}, PDFIUM_DIR, PDF_TIMEOUT, PDF_MAX_BYTES,
                   platform::system_spawner(), {.address_space = address_space});
}

constexpr std::uint64_t ONE_GIB = std::uint64_t{1} << 30;

// One page whose content shows `strings` strings of 250 letters, each in a text object
// of its own (`one_object` false) or all in one.
fixtures::RawPage page_of_strings(int strings, bool one_object) {
  const std::string letters(250, 'a');
  fixtures::RawPage page;
  page.compressed = true;
  if (one_object) page.content = "BT /F1 1 Tf 10 10 Td\n";
  for (int i = 0; i < strings; ++i) {
    page.content += one_object ? "(" + letters + ") Tj\n"
                               : "BT /F1 2 Tf 10 " + std::to_string(20 + i % 800) + " Td (" +
                                     letters + ") Tj ET\n";
  }
  if (one_object) page.content += "ET\n";
  return page;
}

// 12 million characters laid out would take some 1 GB; the page gives its first
// 500 000 and the child stays within its memory.
TEST_F(PdfChildProcess, APageOfMillionsOfCharactersIsCut) {
  const auto pdf = save("strings.pdf", fixtures::raw_pdf(std::vector{page_of_strings(48'000, false)}));
  const auto result = helper_within(ONE_GIB).read_pdf_with(pdf, false, false);
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  ASSERT_EQ(result->pages.size(), 1u);
  EXPECT_EQ(std::count(result->pages[0].begin(), result->pages[0].end(), 'a'), 500'000);
}

// 40 million characters in one text object outgrow a child of 256 MiB before any of
// them is laid out: the child says so, and the helper reads the next file as before.
TEST_F(PdfChildProcess, AChildOutOfMemorySaysSo) {
  const auto pdf = save("one-object.pdf", fixtures::raw_pdf(std::vector{page_of_strings(160'000, true)}));
  const PdfHelper helper = helper_within(ONE_GIB / 4);
  const auto result = helper.read_pdf_with(pdf, false, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(describe(result.error()), OTHER + "filen kräver mer minne än PDF-hjälpprocessen får använda");
  const auto next = helper.read_pdf_with(save_raw("next.pdf", {text_page({winansi("Nästa fil")})}), false, false);
  ASSERT_TRUE(next.has_value()) << describe(next.error());
  EXPECT_THAT(next->pages, ElementsAre("Nästa fil"));
}

TEST_F(PdfChildProcess, ReadsRotatedAndCroppedPagesInTheirVisibleFrame) {
  fixtures::RawPage rotated = text_page({"Vriden sida med text"});
  rotated.rotate = 90;
  fixtures::RawPage cropped;
  cropped.content = fixtures::text_content(320, 400, std::vector<std::string>{"Inne i rutan"}) +
                    fixtures::text_content(60, 700, std::vector<std::string>{"Utanför rutan"});
  cropped.crop_box = std::array<double, 4>{300, 300, 595, 500};
  const auto result = read(save_raw("frames.pdf", {rotated, cropped}));
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  EXPECT_THAT(result->pages, ElementsAre("Vriden sida med text", "Inne i rutan"));
}

TEST_F(PdfChildProcess, APageThatFailsToLoadKeepsAnEmptyTextAndTheWalkGoesOn) {
  fixtures::RawPage broken = text_page({"Trasig"});
  broken.broken = true;
  const auto result =
      read(save_raw("broken-page.pdf", {text_page({"Sida ett"}), broken, text_page({"Sida tre"})}));
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  EXPECT_THAT(result->pages, ElementsAre("Sida ett", "", "Sida tre"));
}

// A page tree that claims 900 million pages in a file of a few objects: the walk ends
// with as many pages as the file has objects, each missing one empty.
TEST_F(PdfChildProcess, APageCountTheFileCannotHoldIsCut) {
  const auto pdf =
      save("claims.pdf", fixtures::raw_pdf(std::vector{text_page({"Sida ett"})}, 900'000'000));
  const auto result = read(pdf);
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  ASSERT_FALSE(result->pages.empty());
  EXPECT_EQ(result->pages[0], "Sida ett");
  EXPECT_LE(result->pages.size(), 7u);  // objects 0 to 6
}

TEST_F(PdfChildProcess, APdfWithoutPagesIsAnEmptyAnswer) {
  const auto run =
      run_child({save_raw("empty.pdf", {}).string(), "--pdfium-dir", PDFIUM_DIR.string()});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "{\"ocr\":[],\"pages\":[],\"visuals\":[]}\n");
}

TEST_F(PdfChildProcess, PasswordsAndDamage) {
  const Bytes plain = fixtures::text_pdf(std::vector<std::string>{"Hemlig text på sidan"});
  const auto user =
      save("user.pdf", fixtures::encrypted_pdf(plain, "hemlis", "ägare", dir_.path()));
  const auto owner = save("owner.pdf", fixtures::encrypted_pdf(plain, "", "ägare", dir_.path()));

  const auto locked = run_child({user.string(), "--pdfium-dir", PDFIUM_DIR.string()});
  EXPECT_EQ(locked.exit_code, 2);
  EXPECT_EQ(locked.output, "{\"error\":\"\",\"kind\":\"password\"}\n");

  const auto open = read(owner);
  ASSERT_TRUE(open.has_value()) << describe(open.error());
  EXPECT_THAT(open->pages, ElementsAre("Hemlig text på sidan"));

  const Bytes garbage = {'%', 'P', 'D', 'F', '-', '1', '.', '7', '\n', 0x00, 0xff, 0x13, 0x37};
  const auto damaged = read(save("damaged.pdf", garbage));
  ASSERT_FALSE(damaged.has_value());
  EXPECT_THAT(describe(damaged.error()), StartsWith(DAMAGED));

  const auto missing = read(dir_ / "finns-inte.pdf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(describe(missing.error()), StartsWith(OTHER));
}

// Cut in half, the file has lost its catalog and page tree (cairo writes them last):
// damaged, not a PDF without pages.
TEST_F(PdfChildProcess, ATruncatedFileIsDamaged) {
  Bytes whole = fixtures::text_pdf(std::vector<std::string>(6, "En sida med lite text på"));
  whole.resize(whole.size() / 2);
  const auto result = read(save("truncated.pdf", whole));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(describe(result.error()), DAMAGED + "filen är ingen giltig PDF (formatfel)");
}

TEST_F(PdfChildProcess, AMissingOrIncompleteEngineIsMissing) {
  const auto absent = dir_ / "ingen-motor";
  const auto run = run_child({"a.pdf", "--pdfium-dir", absent.string()});
  EXPECT_EQ(run.exit_code, 2);
  const auto answer = nlohmann::json::parse(run.output);
  EXPECT_EQ(answer["kind"], "missing");
  EXPECT_THAT(answer["error"].get<std::string>(),
              StartsWith((absent / "libpdfium.so").string() + " ("));

  const auto pdf = save_raw("text.pdf", {text_page({"Text"})});
  const PdfHelper lacking(PROGRAM, {"--extract-pdf"}, LACKING_PDFIUM_DIR);
  const auto result = lacking.read_pdf_with(pdf, false, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(describe(result.error()),
              StartsWith(MISSING + (LACKING_PDFIUM_DIR / "libpdfium.so").string() + " ("));
  EXPECT_THAT(describe(result.error()), HasSubstr("FPDF_FFLDraw"));
}

TEST_F(PdfChildProcess, UsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"a.pdf"}, {"a.pdf", "--pdfium-dir"}, {"--ocr", "--visuals"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto run = run_child(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(
        run.output,
        "{\"error\":\"användning: <fil.pdf> --pdfium-dir <mapp> [--ocr]\",\"kind\":\"other\"}\n");
  }
}

// A page holding only a picture of its text: nothing in its text layer, so it is
// recognised when asked to; the recognised page gets no page image.
TEST_F(PdfChildProcess, RecognisesPagesWithoutText) {
  const std::vector<std::string> pages = {"Tavro läser skannade sidor\nmed textigenkänning", "Hej"};
  const auto pdf = save("scanned.pdf", fixtures::scanned_pdf(pages));

  const auto plain = read(pdf);
  ASSERT_TRUE(plain.has_value()) << describe(plain.error());
  EXPECT_THAT(plain->pages, ElementsAre("", ""));

  const auto recognised = read(pdf, true, true);
  ASSERT_TRUE(recognised.has_value()) << describe(recognised.error());
  ASSERT_EQ(recognised->pages.size(), 2u);
  EXPECT_THAT(recognised->pages[0], HasSubstr("skannade sidor"));
  EXPECT_THAT(recognised->ocr_pages, ElementsAre(1u));
  // Page 2's few letters are not enough to replace its text; it is a picture still.
  EXPECT_EQ(recognised->pages[1], "");
  ASSERT_EQ(recognised->visuals.size(), 1u);
  EXPECT_EQ(recognised->visuals[0].page, 2u);
  const Picture picture = decode_png(recognised->visuals[0]);
  EXPECT_EQ(picture.width, 1400);
  EXPECT_EQ(picture.height, 1981);
}

// A scanned page of two columns is read one column after the other.
TEST_F(PdfChildProcess, RecognisesTwoColumnsOneAfterTheOther) {
  const std::vector<std::string> left = {"Blåbär och lingon", "växer i skogen", "om hösten när",
                                         "dagarna blir", "kortare och", "nätterna kalla"};
  const std::vector<std::string> right = {"Älgen går över", "ängen vid sjön", "varje kväll",
                                          "och räven följer", "efter i diket", "längs vägen"};
  const auto result = read(save("columns.pdf", fixtures::scanned_columns_pdf(left, right)), true);
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  EXPECT_THAT(result->ocr_pages, ElementsAre(1u));
  std::string text;
  for (const auto& line : left) text += line + "\n";
  for (const auto& line : right) text += line + "\n";
  text.pop_back();
  EXPECT_EQ(result->pages.at(0), text);
}

TEST_F(PdfChildProcess, PagesWithLargeImagesOrManyDrawingsBecomeImages) {
  const auto image = [](const std::string& matrix) {
    fixtures::RawPage page;
    page.with_image = true;
    page.content = "q " + matrix + " cm /Im1 Do Q\n";
    return page;
  };
  const auto paths = [](int count) {
    fixtures::RawPage page;
    for (int i = 0; i < count; ++i)
      page.content += "10 " + std::to_string(10 + i) + " 5 0.5 re f\n";
    return page;
  };
  struct Case {
    const char* name;
    fixtures::RawPage page;
    bool visual;
  };
  const Case cases[] = {
      {"image 120 by 120", image("120 0 0 120 100 100"), true},
      {"image 120 by 119.9", image("120 0 0 119.9 100 100"), false},
      {"image 100 by 100 turned 45 degrees", image("70.72 70.72 -70.72 70.72 300 300"), true},
      {"119 paths", paths(119), false},
      {"120 paths", paths(120), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result =
        read(save("visual.pdf", fixtures::raw_pdf(std::vector{c.page})), false, true);
    ASSERT_TRUE(result.has_value()) << describe(result.error());
    EXPECT_EQ(result->visuals.size(), c.visual ? 1u : 0u);
  }
}

// Form fields are drawn once, by the form layer, on top of the page.
TEST_F(PdfChildProcess, PageImagesShowFormFields) {
  fixtures::RawPage page;
  page.with_image = true;
  page.form_field = true;
  page.content = "q 150 0 0 150 400 600 cm /Im1 Do Q\n";
  const auto result = read(save_raw("form.pdf", {page}), false, true);
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  ASSERT_EQ(result->visuals.size(), 1u);
  // The field's centre (200, 200) at 1400 / 595 pixels a unit, from the top.
  const Picture picture = decode_png(result->visuals[0]);
  ASSERT_EQ(picture.width, 1400);
  const auto field = picture.rgba(470, 1510);
  EXPECT_LT(field[0], 40);
  EXPECT_EQ(field[3], 255);
  // Beside the field the page is white.
  EXPECT_GT(picture.rgba(100, 100)[0], 215);
}

TEST_F(PdfChildProcess, AtMostFortyPageImages) {
  fixtures::RawPage page = text_page({"Sida med bild"});
  page.with_image = true;
  page.width = page.height = 200;
  page.content += "q 150 0 0 150 10 10 cm /Im1 Do Q\n";
  const auto result = read(
      save("many.pdf", fixtures::raw_pdf(std::vector<fixtures::RawPage>(41, page))), false, true);
  ASSERT_TRUE(result.has_value()) << describe(result.error());
  EXPECT_EQ(result->pages.size(), 41u);
  ASSERT_EQ(result->visuals.size(), 40u);
  EXPECT_EQ(result->visuals.back().page, 40u);
}

TEST_F(PdfChildProcess, RecognisesTheTextOfAnImageFile) {
  const auto png =
      save("bild.png",
           fixtures::text_png(std::vector<std::string>{"Kvitto från affären", "Summa att betala"}));
  const auto text = helper_.ocr_image(png);
  ASSERT_TRUE(text.has_value()) << describe(text.error());
  EXPECT_THAT(*text, HasSubstr("Summa att betala"));

  // An image path beside a PDF path: the image mode alone runs.
  const auto both = run_child({"--ocr-image", png.string(), "a.pdf", "--pdfium-dir", "x"});
  EXPECT_EQ(both.exit_code, 0);
  EXPECT_THAT(both.output, StartsWith("{\"text\":"));

  const auto not_image = helper_.ocr_image(save("inte-bild.png", Bytes{'n', 'o', 'p', 'e'}));
  ASSERT_FALSE(not_image.has_value());
  EXPECT_EQ(describe(not_image.error()),
            OTHER + "bilden kunde inte läsas (format som inte stöds eller skadad fil)");
}

}  // namespace
}  // namespace tavro
