/*
 * Tests the parent's side of the PDF helper: how answer text from the child becomes pages, images,
 * OCR text or a PdfError, and how PdfHelper launches and watches a scripted child. The child's
 * behaviour is set by a JSON script written before each call. The child writes back a record of
 * its argv, environment and pid, which the tests read afterwards. Other tests swap the spawner for
 * one that refuses to start or whose child cannot be queried, to cover failures that happen before
 * the child produces any output.
 */
#include "core/extract/pdf_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/extract/pdf_errors.hpp"
#include "core/overloaded.hpp"
#include "platform/process/start_thread.hpp"
#include "tests/support/refusing_spawner.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using ::testing::ElementsAre;
using testing::RefusingSpawner;
using namespace std::chrono_literals;

// A readable form of a PdfError, so tables can name the expected outcome in one string.
std::string describe(const PdfError& error) {
  // Every alternative of PdfError.value needs its own lambda, so adding one makes this visit fail
  // to compile until it is named here.
  return std::visit(Overloaded{
                        [](const PdfError::Missing& e) { return "Missing: " + e.message; },
                        [](const PdfError::Password&) { return std::string("Password"); },
                        [](const PdfError::Damaged& e) { return "Damaged: " + e.message; },
                        [](const PdfError::TooLarge&) { return std::string("TooLarge"); },
                        [](const PdfError::Timeout&) { return std::string("Timeout"); },
                        [](const PdfError::Other& e) { return "Other: " + e.message; },
                        [](const PdfError::Unreachable& e) { return "Unreachable: " + e.message; },
                        [](const PdfError::Shortage& e) {
                          return "Shortage: " + std::to_string(e.code);
                        },
                    },
                    error.value);
}

TEST(PdfAnswers, SuccessesAreReadWhateverElseTheyHold) {
  // Only well-formed items of a success are kept. The page 7 becomes an empty page, so page
  // numbering still lines up. Of the OCR list, only whole non-negative numbers survive (-1, 2.5
  // and "3" go). Visuals lacking a page or with PNG data that is not base64 are dropped. An
  // "error" member is ignored once the answer is a success.
  const auto extraction = read_pdf_answer(
      R"( {"ocr":[2,-1,2.5,"3",4],"pages":[7,"sida två","tre"],"visuals":[)"
      R"({"page":1,"png":"iVBORw=="},{"page":2,"png":"not base64"},{"png":"iVBORw=="},)"
      R"({"page":3,"png":"AAE="}],"error":"ignored"})"
      "\n");
  ASSERT_TRUE(extraction.has_value());
  // The first page is empty because 7 is not a string, yet it keeps its slot, so the second page
  // is still page 2.
  EXPECT_THAT(extraction->pages, ElementsAre("", "sida två", "tre"));
  EXPECT_THAT(extraction->ocr_pages, ElementsAre(2u, 4u));
  ASSERT_EQ(extraction->visuals.size(), 2u);
  EXPECT_EQ(extraction->visuals[0].page, 1u);
  // The expected bytes are what the test expects "iVBORw==" to decode to; visuals[1] is page 3,
  // because page 2's bad base64 and the visual without a page were skipped.
  EXPECT_EQ(extraction->visuals[0].png, (Bytes{0x89, 0x50, 0x4e, 0x47}));
  EXPECT_EQ(extraction->visuals[1].page, 3u);
  EXPECT_EQ(extraction->visuals[1].png, (Bytes{0x00, 0x01}));

  // The JSON escape \n in the answer arrives as a real line feed in the OCR text.
  EXPECT_EQ(read_image_answer("{\"text\":\"Rad ett\\nRad två\"}\n"), "Rad ett\nRad två");
}

TEST(PdfAnswers, FailuresAndMalformedAnswers) {
  struct Case {
    const char* name;
    const char* output;
    const char* pdf;
    const char* image;
  };
  // Each answer is fed to both readers; a nullptr expectation skips that reader. Kind is matched
  // case-sensitively ("Password" falls to Other). A non-string error keeps its kind but takes the
  // default message. An empty answer and an answer of two JSON values both get the message for an
  // invalid answer, not the default one.
  const Case cases[] = {
      {"password", "{\"error\":\"\",\"kind\":\"password\"}\n", "Password", "Password"},
      {"missing", R"({"error":"saknas","kind":"missing"})", "Missing: saknas", "Missing: saknas"},
      {"damaged", R"({"error":"trasig","kind":"damaged"})", "Damaged: trasig", "Damaged: trasig"},
      {"unreachable", R"({"error":"enheten svarar inte","kind":"unreachable"})",
       "Unreachable: enheten svarar inte", "Unreachable: enheten svarar inte"},
      {"capital kind", R"({"error":"x","kind":"Password"})", "Other: x", "Other: x"},
      {"error not text", R"({"error":5,"kind":"damaged"})", "Damaged: okänt fel",
       "Damaged: okänt fel"},
      {"top-level array", "[1,2]", "Other: okänt fel", "Other: okänt fel"},
      {"no usable member", R"({"pages":"x","text":1})", "Other: okänt fel", "Other: okänt fel"},
      {"empty", "", "Other: hjälpprocessen gav inget giltigt svar",
       "Other: hjälpprocessen gav inget giltigt svar"},
      {"two values", "{\"pages\":[]}\n{\"pages\":[]}\n",
       "Other: hjälpprocessen gav inget giltigt svar",
       "Other: hjälpprocessen gav inget giltigt svar"},
      {"text answer to a pdf read", R"({"text":"x"})", "Other: okänt fel", nullptr},
      {"pdf answer to an image read", R"({"pages":[]})", nullptr, "Other: okänt fel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pdf != nullptr) {
      const auto result = read_pdf_answer(c.output);
      ASSERT_FALSE(result.has_value());
      // describe() flattens the variant, so a single string comparison checks both the alternative
      // and its message.
      EXPECT_EQ(describe(result.error()), c.pdf);
    }
    if (c.image != nullptr) {
      const auto result = read_image_answer(c.output);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(describe(result.error()), c.image);
    }
  }
}

TEST(HelperExit, CodesSignalsAndHighBitCodes) {
  using platform::ExitStatus;
  // A plain exit prints its decimal code and a signal prints its number; a code with the high bit
  // set, such as 0xC0000005, is printed as lowercase hex rather than as a negative int.
  EXPECT_EQ(describe_helper_exit({ExitStatus::Kind::Exited, 3}), "exit code: 3");
  EXPECT_EQ(describe_helper_exit({ExitStatus::Kind::Signaled, 9}), "signal: 9");
  EXPECT_EQ(describe_helper_exit({ExitStatus::Kind::Exited, static_cast<int>(0xC0000005u)}),
            "exit code: 0xc0000005");
}

// The scripted child in a folder of its own: "child" links to the built stand-in, its
// script is "pdf-child.json" beside the link, and it records its command line in
// "record.json".
class PdfChild : public ::testing::Test {
 protected:
  // Each test gets a fresh TempDir, so the link, PDF, script and record never leak between tests;
  // the PDF holds only a header line.
  PdfChild() {
    // The child is reached through a link in dir_, so it finds its script beside itself in this
    // test's folder.
    std::filesystem::create_symlink(TAVRO_PDF_CHILD_PATH, program());
    std::ofstream(pdf()) << "%PDF-1.7\n";
  }

  std::filesystem::path program() const { return dir_ / "child"; }
  std::filesystem::path pdf() const { return dir_ / "dokument.pdf"; }
  std::filesystem::path record_path() const { return dir_ / "record.json"; }

  // Adds the record path to every script, so each run the child performs leaves a record the test
  // can inspect.
  void script(nlohmann::json knobs) {
    knobs["record"] = record_path().string();
    std::ofstream(dir_ / "pdf-child.json") << knobs.dump();
  }
  // The child's record, or null when no child ran.
  nlohmann::json record() const {
    std::ifstream in(record_path());
    // No file means no child wrote a record; tests delete it first when they need to prove that
    // nothing started.
    if (!in) return nullptr;
    return nlohmann::json::parse(in);
  }
  PdfHelper helper(std::chrono::milliseconds timeout = 10s,
                   std::uint64_t max_bytes = PDF_MAX_BYTES) const {
    // Default limits are 10 s and PDF_MAX_BYTES; tests pass a shorter timeout to exercise
    // deadlines.
    return PdfHelper(program(), {"--extract-pdf"}, dir_ / "pdfium", timeout, max_bytes);
  }

  testing::TempDir dir_;
};

TEST_F(PdfChild, CommandLinesAndEnvironment) {
  const auto pdfium = (dir_ / "pdfium").string();
  script({{"stdout", R"({"ocr":[],"pages":["ett"],"visuals":[]})"}});
  const auto pages = helper().read_pdf(pdf());
  ASSERT_TRUE(pages.has_value()) << describe(pages.error());
  EXPECT_THAT(*pages, ElementsAre("ett"));
  // The input path and --pdfium-dir with its folder come in a fixed order after the helper's own
  // arguments.
  EXPECT_EQ(record()["argv"],
            nlohmann::json({"--extract-pdf", pdf().string(), "--pdfium-dir", pdfium}));
  // The thread-limit check only runs when this test process leaves OMP_THREAD_LIMIT unset, so a
  // value set outside does not fail the test.
  if (std::getenv("OMP_THREAD_LIMIT") == nullptr) {
    EXPECT_EQ(record()["omp_thread_limit"], "1");
  }
  EXPECT_EQ(record()["address_space"], pdf_child_address_space(platform::available_cores()));

  ASSERT_TRUE(helper().read_pdf_with(pdf(), true, true).has_value());
  // With both switches, --ocr comes before --visuals, each only when asked for.
  EXPECT_EQ(record()["argv"], nlohmann::json({"--extract-pdf", pdf().string(), "--pdfium-dir",
                                              pdfium, "--ocr", "--visuals"}));
  ASSERT_TRUE(helper().read_pdf_with(pdf(), false, true).has_value());
  EXPECT_EQ(record()["argv"],
            nlohmann::json({"--extract-pdf", pdf().string(), "--pdfium-dir", pdfium, "--visuals"}));

  script({{"stdout", "{\"text\":\"bildtext\"}\n"}});
  const auto image = dir_ / "bild.png";
  std::ofstream(image) << "PNG";
  EXPECT_EQ(helper().ocr_image(image), "bildtext");
  // An image OCR call passes --ocr-image and the image path, with no --pdfium-dir.
  EXPECT_EQ(record()["argv"], nlohmann::json({"--extract-pdf", "--ocr-image", image.string()}));
}

// The child has no say in how much the parent reads: an answer over the bound is
// refused, and the child, still writing, ends at the closed pipe.
TEST_F(PdfChild, AnAnswerOverItsBoundIsRefused) {
  // 3 << 20 letters make an answer a little over 3 MiB: above the 1 MiB bound of the first helper
  // and below the 4 MiB bound of the second.
  const std::string pages = R"({"ocr":[],"pages":[")" + std::string(3 << 20, 'x') + R"("]})";
  script({{"stdout", pages}});
  const PdfHelper bounded(program(), {"--extract-pdf"}, dir_ / "pdfium", 10s, PDF_MAX_BYTES,
                          platform::system_spawner(), {.answer_bytes = 1 << 20});
  const auto refused = bounded.read_pdf(pdf());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(describe(refused.error()), "Other: hjälpprocessens svar är större än 1 MB");

  const PdfHelper roomy(program(), {"--extract-pdf"}, dir_ / "pdfium", 10s, PDF_MAX_BYTES,
                        platform::system_spawner(), {.answer_bytes = 4 << 20});
  const auto read = roomy.read_pdf(pdf());
  ASSERT_TRUE(read.has_value()) << describe(read.error());
  EXPECT_EQ(read->at(0).size(), std::size_t{3} << 20);
}

TEST_F(PdfChild, SizeLimitLetsExactlyTheLimitThrough) {
  // The script answers with both pages and text, so it satisfies both read_pdf and ocr_image.
  script({{"stdout", R"({"pages":[],"text":""})"}});
  const auto sized = [&](std::uintmax_t size) {
    const auto path = dir_ / ("fil-" + std::to_string(size));
    std::ofstream(path).close();
    // A file of exactly PDF_MAX_BYTES (200 × 1024 × 1024) and one byte more give the two sides of
    // the limit.
    std::filesystem::resize_file(path, size);  // sparse: no disk space taken
    return path;
  };
  const auto at_limit = sized(PDF_MAX_BYTES);
  const auto over_limit = sized(PDF_MAX_BYTES + 1);
  EXPECT_EQ(PDF_MAX_BYTES, 209'715'200u);

  EXPECT_TRUE(helper().read_pdf(at_limit).has_value());
  EXPECT_EQ(record()["argv"][1], at_limit.string());
  EXPECT_TRUE(helper().ocr_image(at_limit).has_value());

  // With the record deleted, a record found later can only come from a child started by the calls
  // below.
  std::filesystem::remove(record_path());
  const auto pdf_result = helper().read_pdf_with(over_limit, true, false);
  ASSERT_FALSE(pdf_result.has_value());
  EXPECT_EQ(describe(pdf_result.error()), "TooLarge");
  const auto image_result = helper().ocr_image(over_limit);
  ASSERT_FALSE(image_result.has_value());
  EXPECT_EQ(describe(image_result.error()), "TooLarge");
  // A missing file is refused before any child starts, with the system's text for a missing file
  // under Other.
  const auto missing = helper().read_pdf(dir_ / "saknas.pdf");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(describe(missing.error()), "Other: filen eller mappen finns inte");
  EXPECT_TRUE(record().is_null()) << "no child may start";
}

TEST_F(PdfChild, ExitCodeRules) {
  struct Case {
    const char* name;
    nlohmann::json script;
    const char* expected;  // describe() of the error, or "pages: N" for a success
  };
  // When the answer is valid, it decides the result whatever the exit code: a failure answer with
  // code 0 is that failure, and valid pages with code 2 are a success. Without a valid answer,
  // code 0 gives Other, while a nonzero code or a signal gives Damaged naming the exit. The "not
  // UTF-8" cases split on the exit code the same way. Standard error is never read as the answer.
  const Case cases[] = {
      {"failure answer with code 0",
       {{"stdout", "{\"error\":\"\",\"kind\":\"password\"}\n"}, {"exit_code", 0}},
       "Password"},
      {"valid answer with code 2",
       {{"stdout", "{\"pages\":[\"a\",\"b\"]}\n"}, {"exit_code", 2}},
       "pages: 2"},
      {"nothing with code 0", {{"exit_code", 0}}, "Other: hjälpprocessen gav inget giltigt svar"},
      {"only a line feed with code 3",
       {{"stdout", "\n"}, {"exit_code", 3}},
       "Damaged: hjälpprocessen avslutades med exit code: 3 utan svar"},
      {"killed by a signal",
       {{"signal", SIGTERM}},
       "Damaged: hjälpprocessen avslutades med signal: 15 utan svar"},
      {"not UTF-8 with code 0",
       {{"stdout_hex", "7b227061676573223a5b22ff225d7d"}},
       "Other: hjälpprocessen gav inget giltigt svar"},
      {"not UTF-8 with code 2",
       {{"stdout_hex", "7b227061676573223a5b22ff225d7d"}, {"exit_code", 2}},
       "Damaged: hjälpprocessen avslutades med exit code: 2 utan svar"},
      {"standard error is not read",
       {{"stderr", "{\"pages\":[]}\n"}, {"stdout", "{\"pages\":[\"x\"]}"}},
       "pages: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    const auto result = helper().read_pdf(pdf());
    // Success is summarised as its page count, so successes and failures can share one
    // expected-string column.
    EXPECT_EQ(result ? "pages: " + std::to_string(result->size()) : describe(result.error()),
              c.expected);
  }
}

TEST_F(PdfChild, DeadlineIsTenfoldWithEitherSwitch) {
  // The answer comes at once, but the child ends only after 600 ms: past the plain
  // deadline (150 ms), well inside the tenfold one (1.5 s).
  script({{"stdout", "{\"pages\":[],\"text\":\"\"}\n"}, {"sleep_ms", 600}});
  // With 150 ms, the plain deadline ends a read before the 600 ms child finishes; each switch
  // scales it to 1.5 s. ocr_image keeps the plain deadline.
  const auto fast = helper(150ms);
  const auto plain = fast.read_pdf(pdf());
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(describe(plain.error()), "Timeout");
  const auto image = fast.ocr_image(pdf());
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(describe(image.error()), "Timeout");
  EXPECT_TRUE(fast.read_pdf_with(pdf(), true, false).has_value());
  EXPECT_TRUE(fast.read_pdf_with(pdf(), false, true).has_value());
  EXPECT_TRUE(fast.read_pdf_with(pdf(), true, true).has_value());
}

TEST_F(PdfChild, ChildPastItsDeadlineIsKilled) {
  script({{"stdout", "{\"pages\":[]}"}, {"sleep_ms", 60'000}});
  const auto started = std::chrono::steady_clock::now();
  // The 30 s bound is half the child's 60 s sleep, so passing it proves the child was killed
  // rather than waited out.
  const auto result = helper(100ms).read_pdf(pdf());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(describe(result.error()), "Timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  const auto pid = record()["pid"].get<pid_t>();
  // kill with signal 0 still succeeds for an unreaped zombie, so -1 here shows the child was both
  // ended and reaped.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child must be gone, and reaped";
}

// The 200 ms sleep keeps the child alive after it writes, so the parent has to drain the pipe
// while the child is still running.
TEST_F(PdfChild, LargeAnswerIsDrainedWhileTheChildRuns) {
  // Far more than a pipe holds: a parent that read only after the child ended would
  // wait for ever and time out.
  const std::string page(8 * 1024 * 1024, 'x');
  script({{"stdout", nlohmann::json({{"pages", {page}}}).dump() + "\n"}, {"sleep_ms", 200}});
  const auto pages = helper(5s).read_pdf(pdf());
  ASSERT_TRUE(pages.has_value()) << describe(pages.error());
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ((*pages)[0].size(), page.size());
}

TEST_F(PdfChild, ChildThatCannotStart) {
  // The program path does not exist, so starting fails and the system text is appended to the
  // start-failure message.
  const PdfHelper missing(dir_ / "saknas", {"--extract-pdf"}, dir_.path());
  const auto result = missing.read_pdf(pdf());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(describe(result.error()),
            "Other: kunde inte starta PDF-hjälpprocessen: filen eller mappen finns inte");
}

// A child whose state cannot be asked for: the pid is not trusted any more.
class UnaskableChild final : public platform::Child {
 public:
  // try_wait always fails with ECHILD, and the remaining members return empty values, so only the
  // query path is exercised.
  pid_t pid() const override { return 0; }
  std::expected<std::optional<platform::ExitStatus>, std::error_code> try_wait() override {
    return std::unexpected(std::error_code(ECHILD, std::system_category()));
  }
  std::optional<platform::ExitStatus> kill_and_wait() override { return std::nullopt; }
  platform::UniqueFd take_stdout() override { return {}; }
  platform::UniqueFd take_stderr() override { return {}; }
};

class UnaskableSpawner final : public platform::Spawner {
 public:
  // Every spawn succeeds and returns an UnaskableChild, whatever the request.
  std::expected<std::unique_ptr<platform::Child>, std::error_code> spawn(
      const platform::SpawnRequest&) override {
    return std::make_unique<UnaskableChild>();
  }
};

// A child that cannot be started for want of this process's descriptors or memory says
// nothing of the file; any other failure to start it is Other.
TEST_F(PdfChild, AChildNotStartedForAShortageIsNoFaultOfTheFile) {
  // The numbers in the expected strings are the Linux errno values; EACCES is not a shortage and
  // so falls to Other with its system text.
  const struct {
    int code;
    const char* described;
  } cases[] = {
      {EMFILE, "Shortage: 24"},
      {ENFILE, "Shortage: 23"},
      {ENOMEM, "Shortage: 12"},
      {EAGAIN, "Shortage: 11"},
      {EACCES, "Other: kunde inte starta PDF-hjälpprocessen: åtkomst nekas"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    RefusingSpawner spawner(c.code);
    const PdfHelper refused(program(), {"--extract-pdf"}, dir_.path(), 10s, PDF_MAX_BYTES, spawner);
    const auto pdf_read = refused.read_pdf(pdf());
    ASSERT_FALSE(pdf_read.has_value());
    EXPECT_EQ(describe(pdf_read.error()), c.described);
  }
  // A Shortage's message names the cause and appends its errno as a code.
  EXPECT_EQ(pdf_error_message(PdfError{PdfError::Shortage{EMFILE}}),
            "kunde inte starta PDF-hjälpprocessen: för många öppna filer (felkod 24)");
  EXPECT_EQ(pdf_error_message(PdfError{PdfError::Shortage{EAGAIN}}),
            "kunde inte starta PDF-hjälpprocessen: kunde inte starta fler trådar eller processer "
            "(felkod 11)");
}

// A child whose answer no thread can be started to read is a shortage too: the child is
// ended, and the same file reads once threads can be made again.
TEST_F(PdfChild, AChildWhoseReaderCannotStartIsAShortage) {
  script({{"stdout", R"({"ocr":[],"pages":["ett"],"visuals":[]})"}});
  {
    // Thread starts are refused only while this guard lives, so the read after the block shows the
    // refusal did not mark the file as bad.
    const platform::RefusedThreadStarts refused(EAGAIN);
    const auto pages = helper().read_pdf(pdf());
    ASSERT_FALSE(pages.has_value());
    EXPECT_EQ(describe(pages.error()), "Shortage: 11");
  }
  const auto pages = helper().read_pdf(pdf());
  ASSERT_TRUE(pages.has_value()) << describe(pages.error());
  EXPECT_THAT(*pages, ElementsAre("ett"));
}

TEST_F(PdfChild, FailedQuestionIsOtherWithTheSystemText) {
  UnaskableSpawner spawner;
  // The ECHILD from try_wait surfaces as Other carrying the system's text, with no prefix added.
  const PdfHelper unaskable(program(), {"--extract-pdf"}, dir_.path(), 10s, PDF_MAX_BYTES, spawner);
  const auto result = unaskable.read_pdf(pdf());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(describe(result.error()), "Other: No child processes");
}

}  // namespace
}  // namespace tavro
