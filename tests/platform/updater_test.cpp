// The updater against the loopback download server in HTTPS mode (its certificate made
// at start-up and handed to the updater as its trust anchor) and in HTTP mode: the
// signature forms and their forgeries, the manifest's failures, and the package
// download's bounds. Nothing leaves the machine.
#include "platform/updater/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/process/start_thread.hpp"
#include "platform/updater/minisign.hpp"
#include "testing/download-server/download_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_packages.hpp"

namespace tavro::platform::updater {
namespace {

namespace fs = std::filesystem;
using tavro::testing::DownloadContent;
using tavro::testing::DownloadReply;
using tavro::testing::DownloadRequest;
using tavro::testing::DownloadServer;
using tavro::testing::MinisignSigner;
using Kind = UpdateError::Kind;

// Reads the whole file as bytes, for comparing downloaded packages and for taking in minisign's
// output files.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The ofstream truncates, so each call replaces what the file held.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The verdict on `file` for a key and a signature text, as the download reaches it.
std::expected<void, UpdateError> verify(std::string_view file, const std::string& key_text,
                                        const std::string& signature_text) {
  // finish takes the file's path, so the bytes are also written to a temporary file. Each parse
  // step returns its own error, which lets a malformed key or signature reach the same error type
  // as a forged file.
  tavro::testing::TempDir dir;
  write_file(dir / "package", file);
  const auto key = parse_public_key(key_text);
  if (!key) return std::unexpected(key.error());
  const auto signature = parse_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  auto verifier = FileVerifier::start(*key, *signature);
  if (!verifier) return std::unexpected(verifier.error());
  // The file is fed in 7-byte pieces, so the verifier must join input across call boundaries. The
  // 18-byte UTF-8 text "paketets innehåll" arrives as 7, 7 and 4 bytes, because substr clamps the
  // last piece.
  for (std::size_t at = 0; at < file.size(); at += 7) {
    const auto piece = file.substr(at, 7);
    verifier->update({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
  }
  return verifier->finish(dir / "package");
}

// Both minisign forms must verify: the prehashed one, which signs a BLAKE2b hash of the file, and
// the legacy one, which signs the file itself.
TEST(Minisign, BothFormsAreAccepted) {
  const MinisignSigner signer;
  const std::string file = "paketets innehåll";
  EXPECT_TRUE(verify(file, signer.public_key_text(), signer.sign(file, {.prehashed = true})));
  EXPECT_TRUE(verify(file, signer.public_key_text(), signer.sign(file, {.prehashed = false})));
}

// Every forgery, from a changed byte to text that is not Base64, must yield the same
// Kind::Signature and the same user-facing message.
TEST(Minisign, ForgeriesAreRefused) {
  const MinisignSigner signer;
  const MinisignSigner stranger;
  // A signer with the same key id but a different key: a matching id alone must not pass.
  const MinisignSigner same_id = signer.with_other_key();
  const std::string file = "paketets innehåll";
  std::string flipped = file;
  // Flipping the low bit of byte 3 turns 'e' (0x65) into 'd' (0x64), one changed bit in the signed
  // content.
  flipped[3] ^= 0x01;
  struct Case {
    const char* name;
    std::string file;
    std::string key;
    std::string signature;
  };
  const Case cases[] = {
      {"a flipped byte (ED)", flipped, signer.public_key_text(), signer.sign(file)},
      {"a flipped byte (Ed)", flipped, signer.public_key_text(),
       signer.sign(file, {.prehashed = false})},
      {"another key", file, signer.public_key_text(), stranger.sign(file)},
      {"the same key id with another key", file, signer.public_key_text(), same_id.sign(file)},
      {"an altered trusted comment", file, signer.public_key_text(),
       signer.sign(file, {.replaced_trusted_comment = "timestamp:1\tfile:annat.zip"})},
      {"signature text that is not Base64", file, signer.public_key_text(), "inte base64!"},
      {"a signature file of two lines", file, signer.public_key_text(),
       tavro::testing::base64_of("untrusted comment: x\nRUQ=\n")},
      {"a key that is not a key", file, tavro::testing::base64_of("untrusted comment: x\nAAAA\n"),
       signer.sign(file)},
  };
  // Key and signature texts are Base64 of whole minisign files, as at the base64_of calls. So
  // "inte base64!" fails at the outer decode, and the two-line file fails after decoding.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = verify(c.file, c.key, c.signature);
    ASSERT_FALSE(verdict.has_value());
    EXPECT_EQ(verdict.error().kind, Kind::Signature);
    EXPECT_EQ(verdict.error().text(), "paketets signatur kunde inte bekräftas");
  }
}

// Debian's minisign as an independent check that the format is the real one.
TEST(Minisign, SignaturesOfTheMinisignProgramVerify) {
  // The shell runs in the temporary folder so minisign's relative names land beside the file. -G
  // -W makes a key pair without a password, and -l asks for the legacy form.
  tavro::testing::TempDir dir;
  const std::string file = "ett paket signerat av minisign\n";
  write_file(dir / "tavro.zip", file);
  const std::string prefix = "cd '" + dir.path().string() + "' && ";
  ASSERT_EQ(std::system((prefix + "minisign -G -W -p k.pub -s k.sec >/dev/null 2>&1").c_str()), 0)
      << "minisign is in scripts/debian-packages.txt";
  ASSERT_EQ(std::system((prefix + "minisign -S -s k.sec -m tavro.zip >/dev/null 2>&1").c_str()), 0);
  ASSERT_EQ(std::system((prefix + "minisign -S -l -s k.sec -m tavro.zip -x legacy.minisig "
                                  ">/dev/null 2>&1")
                            .c_str()),
            0);
  // minisign prints the key id in its comment without leading zeros, so the file's
  // length varies from key to key; its form does not.
  const std::string public_key = read_file(dir / "k.pub");
  // A public key file is a comment line and a key line, each ending in a newline, hence exactly
  // two '\n'.
  EXPECT_TRUE(public_key.starts_with("untrusted comment: minisign public key "));
  EXPECT_EQ(std::count(public_key.begin(), public_key.end(), '\n'), 2);
  // The key is handed over as Base64 of the whole file, the same shape MinisignSigner's texts
  // take.
  const std::string key = tavro::testing::base64_of(public_key);
  EXPECT_TRUE(verify(file, key, tavro::testing::base64_of(read_file(dir / "tavro.zip.minisig"))));
  EXPECT_TRUE(verify(file, key, tavro::testing::base64_of(read_file(dir / "legacy.minisig"))));
  // One appended byte must make the prehashed signature fail.
  EXPECT_FALSE(
      verify(file + "x", key, tavro::testing::base64_of(read_file(dir / "tavro.zip.minisig"))));
}

// An update server on loopback: the manifest at /update.json, the package at /file.
class UpdateServer : public ::testing::Test {
 protected:
  using Plan = std::function<DownloadReply(const DownloadRequest&)>;

  // Each call replaces the server, so every test or loop case gets a fresh certificate, and
  // anchor.pem is rewritten to match. A set plan answers every path. Without one, only
  // /update.json gets the manifest, and every other path gets a default reply.
  void serve(std::string package, Plan plan = {}, bool tls = true) {
    package_ = std::move(package);
    plan_ = std::move(plan);
    server_ = std::make_unique<DownloadServer>(
        DownloadContent::bytes(package_),
        [this](const DownloadRequest& request) {
          // plan_ is read at each request rather than captured, so the handler always uses the
          // plan of the current serve call.
          if (plan_) return plan_(request);
          return request.path == "/update.json" ? DownloadReply{.body = manifest()}
                                                : DownloadReply{};
        },
        DownloadServer::Options{.tls = tls});
    write_file(dir_ / "anchor.pem", server_->certificate_pem());
  }

  // The manifest names only linux-x86_64, points at this server's /file, and carries the signature
  // of package_. It is built by concatenation, which works because Base64 signatures contain no
  // quotes.
  std::string manifest(std::string version = "0.4.0") const {
    return R"({"version":")" + version +
           R"(","notes":"Nytt.","platforms":{"linux-x86_64":{"url":")" + server_->url("/file") +
           R"(","signature":")" + signer_.sign(package_) + R"("}}})";
  }

  // The updater trusts only the anchor written by serve, and checks with this fixture's own public
  // key.
  UpdateConfig config() const {
    UpdateConfig config;
    config.manifest_url = server_->url("/update.json");
    config.public_key = signer_.public_key_text();
    config.ca_file = (dir_ / "anchor.pem").string();
    return config;
  }

  // A release leaves notes empty and signs package_, so a server body other than package_ fails
  // verification.
  Release release(std::string url) const {
    return {"0.4.0", std::nullopt, std::move(url), signer_.sign(package_)};
  }

  // Downloads `release` with the progress recorded.
  std::expected<DownloadedPackage, UpdateError> download(
      const Release& r, const UpdateConfig& c,
      std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>* progress = nullptr) {
    // Downloads into the program folder. The callback records (done, total) only when a vector is
    // given.
    return download_release(c, r, program_.path(),
                            [&](std::uint64_t done, std::optional<std::uint64_t> total) {
                              if (progress) progress->emplace_back(done, total);
                            });
  }

  // Nothing but what the test put there is left in the program folder.
  bool program_folder_empty() const { return fs::is_empty(program_.path()); }

  // One key pair per fixture, shared by manifest, config and release, so every signature they make
  // matches the configured key.
  MinisignSigner signer_;
  tavro::testing::TempDir dir_;
  tavro::testing::TempDir program_;
  std::string package_;
  Plan plan_;
  // server_ is declared last, so it is destroyed first, before the package_ and plan_ its handler
  // reads.
  std::unique_ptr<DownloadServer> server_;
};

// fetch_release gives an expected holding an optional: the outer part reports errors, the inner
// part says whether a release was offered.
TEST_F(UpdateServer, OffersTheManifestsRelease) {
  serve("paket");
  const auto found = fetch_release(config());
  ASSERT_TRUE(found.has_value()) << found.error().text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.4.0");
  EXPECT_EQ((*found)->notes, "Nytt.");
  EXPECT_EQ((*found)->url, server_->url("/file"));
}

// A 204 is the only reply that means "no release" rather than a Manifest error. A missing
// linux-x86_64 entry, by contrast, is an error.
TEST_F(UpdateServer, ManifestFailures) {
  struct Case {
    const char* name;
    DownloadReply reply;
    bool no_release = false;
  };
  // Notes of 2^20 + 10 = 1,048,586 bytes push the body past one MiB, and the fetch must refuse it.
  const std::string oversized =
      R"({"version":"0.4.0","notes":")" + std::string((1 << 20) + 10, 'a') + R"(","platforms":{}})";
  const Case cases[] = {
      {"204", DownloadReply{.status = 204}, true},
      {"bad JSON", DownloadReply{.body = "{\"version\": "}},
      {"no platform",
       DownloadReply{
           .body =
               R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"https://x","signature":"y"}}})"}},
      {"oversized", DownloadReply{.body = oversized}},
      {"status 500", DownloadReply{.status = 500}},
      {"notes not text", DownloadReply{.body = R"({"version":"1.0.0","notes":7,"platforms":{}})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda captures c by reference. That is fine, because the case outlives every request
    // made during this iteration.
    serve("paket", [&](const DownloadRequest&) { return c.reply; });
    const auto found = fetch_release(config());
    if (c.no_release) {
      ASSERT_TRUE(found.has_value()) << found.error().text();
      EXPECT_FALSE(found->has_value());
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().kind, Kind::Manifest);
    }
  }
}

TEST_F(UpdateServer, UntrustedCertificateIsRefused) {
  serve("paket");
  UpdateConfig untrusted = config();
  untrusted.ca_file.clear();  // the system's store does not know the test's certificate
  const auto found = fetch_release(untrusted);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind, Kind::Manifest);
  // The package download fails the same way with Kind::Download, and leaves no partial file.
  const auto package = download(release(server_->url("/file")), untrusted);
  ASSERT_FALSE(package.has_value());
  EXPECT_EQ(package.error().kind, Kind::Download);
  EXPECT_TRUE(program_folder_empty());
}

// Without a key the updater is not configured, and fetch_release stops before any connection, as
// the server's empty request log shows.
TEST_F(UpdateServer, NoKeyMeansNoRequest) {
  serve("paket");
  UpdateConfig keyless = config();
  keyless.public_key.clear();
  EXPECT_FALSE(updates_configured(keyless));
  EXPECT_EQ(fetch_release(keyless).error().kind, Kind::NotConfigured);
  EXPECT_TRUE(server_->requests().empty());
}

// Three million bytes arrive in several reports. Done rises strictly, ends at the full size, and
// every total is the announced length.
TEST_F(UpdateServer, DownloadReportsRunningTotalsAndVerifies) {
  const std::string package = tavro::testing::patterned_bytes(3'000'000);
  serve(package);
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  const auto downloaded = download(release(server_->url("/file")), config(), &progress);
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().text();
  EXPECT_EQ(read_file(downloaded->path()), package);
  // The package is downloaded into the program folder itself, as the parent-path check shows.
  EXPECT_EQ(downloaded->path().parent_path(), program_.path());
  ASSERT_GT(progress.size(), 1u);
  for (std::size_t i = 1; i < progress.size(); ++i)
    EXPECT_GT(progress[i].first, progress[i - 1].first);
  EXPECT_EQ(progress.back().first, package.size());
  for (const auto& [done, total] : progress) EXPECT_EQ(total, package.size());
}

// With no announced length, every report's total is empty, yet done still ends at 100,000.
TEST_F(UpdateServer, WithoutAnnouncedLengthTotalIsNull) {
  serve(tavro::testing::patterned_bytes(100'000),
        [](const DownloadRequest&) { return DownloadReply{.no_length = true}; });
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  const auto downloaded = download(release(server_->url("/file")), config(), &progress);
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().text();
  ASSERT_FALSE(progress.empty());
  for (const auto& [done, total] : progress) EXPECT_EQ(total, std::nullopt);
  EXPECT_EQ(progress.back().first, 100'000u);
}

// Each case serves the same 200,000 bytes and fails differently: a cut connection, a stall, a 404,
// or a body the signature does not match.
TEST_F(UpdateServer, BrokenDownloadsFailAndLeaveNothing) {
  struct Case {
    const char* name;
    DownloadReply reply;
  };
  const Case cases[] = {
      {"cut short", DownloadReply{.abort_after = 50'000}},
      {"stalled", DownloadReply{.stall_after = 50'000}},
      {"status 404", DownloadReply{.status = 404}},
      {"a different body", DownloadReply{.body = "ett annat paket"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(tavro::testing::patterned_bytes(200'000),
          [&](const DownloadRequest&) { return c.reply; });
    UpdateConfig short_idle = config();
    // The 300 ms idle limit ends the stalled download quickly instead of waiting out the default.
    short_idle.idle_limit = std::chrono::milliseconds(300);
    const auto downloaded = download(release(server_->url("/file")), short_idle);
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_TRUE(program_folder_empty());
  }
}

// The URL is on the TLS server, so the redirects stay on HTTPS and must end with the package
// bytes.
TEST_F(UpdateServer, RedirectToHttpsIsFollowed) {
  const std::string package = "paketet efter en omdirigering";
  serve(package);
  const auto downloaded = download(release(server_->url("/redirect/2")), config());
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().text();
  EXPECT_EQ(read_file(downloaded->path()), package);
}

// The second server is built without the fixture's TLS option. It must get no request at all:
// neither through a redirect from the HTTPS server, nor as a direct download URL, nor as the
// manifest URL.
TEST_F(UpdateServer, PlainHttpIsNeverAsked) {
  const std::string package = "paket";
  DownloadServer plain(DownloadContent::bytes(package),
                       [](const DownloadRequest&) { return DownloadReply{}; });
  serve(package, [&](const DownloadRequest& request) {
    if (request.path == "/to-http") return DownloadReply{.location = plain.url("/file")};
    return DownloadReply{};
  });
  for (const std::string& url : {server_->url("/to-http"), plain.url("/file")}) {
    SCOPED_TRACE(url);
    const auto downloaded = download(release(url), config());
    ASSERT_FALSE(downloaded.has_value());
    EXPECT_EQ(downloaded.error().kind, Kind::Download);
  }
  UpdateConfig http_manifest = config();
  http_manifest.manifest_url = plain.url("/update.json");
  EXPECT_FALSE(fetch_release(http_manifest).has_value());
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(program_folder_empty());
}

// /proc/self cannot take new files, so the folder check fails before any request. The message
// names that folder.
TEST_F(UpdateServer, UnwritableProgramFolderFailsBeforeAnyByteTravels) {
  serve("paket");
  const auto downloaded =
      download_release(config(), release(server_->url("/file")), "/proc/self", {});
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_EQ(downloaded.error().kind, Kind::NotWritable);
  EXPECT_EQ(downloaded.error().text(),
            "Tavro kan inte skriva i programmappen /proc/self; installera den nya versionen på "
            "samma sätt som den här");
  EXPECT_TRUE(server_->requests().empty());
}

// With no thread to hash it on, the package is not fetched at all, and nothing is left.
TEST_F(UpdateServer, WithoutAThreadToHashOnNoByteTravels) {
  // While `refused` lives, the test expects thread starts to fail with EAGAIN. The download must
  // then fail before any request, with a message that names that failure.
  serve("paket");
  const RefusedThreadStarts refused(EAGAIN);
  const auto downloaded = download(release(server_->url("/file")), config());
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_EQ(downloaded.error().text(),
            "hämtningen misslyckades: kunde inte starta fler trådar eller processer");
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_TRUE(program_folder_empty());
}

}  // namespace
}  // namespace tavro::platform::updater
