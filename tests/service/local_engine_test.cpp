// The LocalEngine without a model server: locating the program, resolving settings,
// status texts and the stored extractor.
#include "core/service/local_engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>

#include "core/extract/pdf_client.hpp"
#include "tests/support/failing_looks.hpp"
#include "tests/support/matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavro {
namespace {

using testing::HasErrorText;
using testing::TempDir;

// Each test gets a fresh temporary folder whose "beside" subfolder holds an empty file named
// llama-server. dir_ is declared before engine_, so it is built first and can supply the engine's
// temp and logs paths.
class EngineUnit : public ::testing::Test {
 protected:
  EngineUnit() {
    std::filesystem::create_directories(dir_ / "beside");
    // An empty regular file is enough to be found. The later case with a folder named llama-server
    // shows the check is on the kind of entry, not on its contents.
    std::ofstream(dir_ / "beside" / "llama-server") << "";
  }
  // Joins the folder and the program name the same way the engine reports them, so the expected
  // error text carries the exact path that was tried.
  std::string missing_program_text(const std::filesystem::path& folder) const {
    return "Hittar inte " + (folder / "llama-server").string() + " (kontrollera inställningarna).";
  }

  TempDir dir_;
  LocalEngine engine_{dir_ / "temp", dir_ / "logs"};
};

TEST_F(EngineUnit, FreshEngineIsStoppedWithNothingToSay) {
  const auto status = engine_.engine_status();
  EXPECT_EQ(status.embedding, "stopped");
  EXPECT_EQ(status.generation, "stopped");
  EXPECT_EQ(status.embedding_device, "");
  EXPECT_EQ(status.generation_device, "");
  EXPECT_EQ(status.message, "");
  EXPECT_EQ(engine_.pdf_extractor(), nullptr);
}

// Lookup order: a folder from configure wins, even when it is wrong. With none configured, the
// folder given to set_llama_folder is used. With neither, the error asks for the folder to be set.
TEST_F(EngineUnit, LocatingTheProgram) {
  EXPECT_THAT(engine_.locate_llama_server(),
              HasErrorText("Ange mappen med llama-server i inställningarna."));

  engine_.set_llama_folder(dir_ / "beside");
  EXPECT_EQ(engine_.locate_llama_server(), dir_ / "beside" / "llama-server");

  // A set folder that is wrong is reported with its own path; the folder beside the
  // program is not tried.
  engine_.configure(Settings{(dir_ / "fel").string(), std::nullopt, std::nullopt, false});
  EXPECT_THAT(engine_.locate_llama_server(), HasErrorText(missing_program_text(dir_ / "fel")));

  // The settings store an unset folder as the empty text.
  engine_.configure(Settings{"", std::nullopt, std::nullopt, false});
  // The empty text counts as unset, so lookup falls back to the folder from set_llama_folder
  // rather than searching the empty path.
  EXPECT_EQ(engine_.locate_llama_server(), dir_ / "beside" / "llama-server");

  // A folder named llama-server is not the program.
  std::filesystem::create_directories(dir_ / "mapp" / "llama-server");
  engine_.configure(Settings{(dir_ / "mapp").string(), std::nullopt, std::nullopt, false});
  EXPECT_THAT(engine_.locate_llama_server(), HasErrorText(missing_program_text(dir_ / "mapp")));
}

// The look at the program failing: a shortage of this process is its own error (the
// settings are not wrong, and the hardware report has no answer), any other fault of
// the look reads as the program not found.
TEST_F(EngineUnit, LocatingTheProgramThisProcessLackedTheResourcesToLookAt) {
  engine_.set_llama_folder(dir_ / "beside");
  const auto program = dir_ / "beside" / "llama-server";
  struct Case {
    int code;
    std::string located;              // the error's text
    // When set, detect_hardware succeeds and reports this as llama_found. When unset,
    // detect_hardware itself fails with the same text as the lookup.
    std::optional<bool> llama_found;  // none: the hardware report fails with the text
  };
  // Only ENOMEM and EMFILE are treated as shortages of this process and surface as their own
  // error. EACCES, EIO and ENOENT all read as the program not being in the folder.
  const Case cases[] = {
      {ENOMEM,
       "programmet har slut på resurser just nu: slut på minne (felkod 12); inget ändrades, "
       "försök igen om en stund",
       std::nullopt},
      {EMFILE,
       "programmet har slut på resurser just nu: för många öppna filer (felkod 24); inget "
       "ändrades, försök igen om en stund",
       std::nullopt},
      {EACCES, missing_program_text(dir_ / "beside"), false},
      {EIO, missing_program_text(dir_ / "beside"), false},
      {ENOENT, missing_program_text(dir_ / "beside"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Each case gets its own FailingLooks made inside the loop, aimed at the program's path with
    // that case's error code.
    testing::FailingLooks looks;
    looks.fail(program, c.code);
    EXPECT_THAT(engine_.locate_llama_server(), HasErrorText(c.located));
    // detect_hardware goes through the same failed lookup, so the case decides whether it errors
    // or succeeds with llama_found false.
    const auto hardware = engine_.detect_hardware();
    if (c.llama_found) {
      ASSERT_TRUE(hardware);
      EXPECT_EQ(hardware->llama_found, *c.llama_found);
    } else {
      EXPECT_THAT(hardware, HasErrorText(c.located));
    }
  }
}

// A failed client request marks only its own slot "error" and records a message. The other slot
// stays stopped until it fails too.
TEST_F(EngineUnit, FailuresToProvideAClientBecomeTheSlotsError) {
  EXPECT_THAT(engine_.embedding_client(),
              HasErrorText("Ange mappen med llama-server i inställningarna."));
  auto status = engine_.engine_status();
  EXPECT_EQ(status.embedding, "error");
  EXPECT_EQ(status.generation, "stopped");
  EXPECT_EQ(status.message, "Ange mappen med llama-server i inställningarna.");

  engine_.set_llama_folder(dir_ / "beside");
  // With the program now found, the next missing setting is the models folder, so chat_client
  // fails on that instead.
  EXPECT_THAT(engine_.chat_client(),
              HasErrorText("Ange mappen med modellfilerna i inställningarna."));
  status = engine_.engine_status();
  EXPECT_EQ(status.generation, "error");
  // When both slots hold an error, the status message keeps the embedding slot's text, not the
  // newer generation one.
  EXPECT_EQ(status.message, "Ange mappen med llama-server i inställningarna.")
      << "the embedding error comes first";

  // restart returns both slots to stopped and clears the message.
  engine_.restart();
  status = engine_.engine_status();
  EXPECT_EQ(status.embedding, "stopped");
  EXPECT_EQ(status.generation, "stopped");
  EXPECT_EQ(status.message, "");
}

TEST_F(EngineUnit, ResolvedConfiguration) {
  engine_.set_llama_folder(dir_ / "beside");
  // The settings' program folder is nullopt, so the program comes from set_llama_folder. The
  // device text is used as both label and id.
  engine_.configure(Settings{std::nullopt, "/modeller", "Vulkan1", true});
  const auto config = engine_.resolve_engine_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->program, dir_ / "beside" / "llama-server");
  EXPECT_EQ(config->models_dir, "/modeller");
  EXPECT_EQ(config->device_label, "Vulkan1");
  EXPECT_EQ(config->device_id, "Vulkan1");
  EXPECT_TRUE(config->vision);

  // The mixed-case "nOnE" still selects the processor: the label becomes "processorn" and no
  // device id is passed.
  engine_.configure(Settings{std::nullopt, "/modeller", "nOnE", false});
  const auto processor = engine_.resolve_engine_config();
  ASSERT_TRUE(processor.has_value());
  EXPECT_EQ(processor->device_label, "processorn");
  EXPECT_EQ(processor->device_id, std::nullopt);
}

TEST_F(EngineUnit, ExtractorIsHandedOutAsStored) {
  auto extractor =
      std::make_shared<PdfHelper>("/tavro", std::vector<std::string>{"--extract-pdf"}, "/pdfium");
  engine_.set_pdf_extractor(extractor);
  // Compared as shared_ptr, this checks that the very same object is handed back.
  EXPECT_EQ(engine_.pdf_extractor(), extractor);
}

TEST(PdfChildPaths, EngineFolderFromTheEnvironmentElseBesideTheProgram) {
  struct Case {
    const char* name;
    const char* program;
    const char* variable;
    const char* pdfium_dir;
  };
  // An unset variable falls back to the program's folder. A set but empty variable yields the
  // empty folder, not the fallback. A value that is not UTF-8 falls back like an unset one. A bare
  // program name has no parent, so it gives the empty folder.
  const Case cases[] = {
      {"unset", "/opt/tavro/tavro", nullptr, "/opt/tavro"},
      {"set", "/opt/tavro/tavro", "/usr/lib/pdfium", "/usr/lib/pdfium"},
      {"set but empty", "/opt/tavro/tavro", "", ""},
      {"not UTF-8", "/opt/tavro/tavro", "/usr/lib/\xff", "/opt/tavro"},
      {"program without a folder", "tavro", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto paths = pdf_child_paths(c.program, c.variable);
    // The program path is passed through unchanged in every case.
    EXPECT_EQ(paths.program, c.program);
    EXPECT_EQ(paths.pdfium_dir, c.pdfium_dir);
  }
}

}  // namespace
}  // namespace tavro
