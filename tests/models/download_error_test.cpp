// The texts of DownloadError, the byte counts they show, and which addresses a model
// file may come from.
#include "core/models/download_error.hpp"

#include <gtest/gtest.h>

#include "core/models/download_url.hpp"

namespace tavro {
namespace {

TEST(FormatGbMb, BinaryUnitsWithADecimalComma) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  for (const Case c :
       {Case{0, "0 MB"}, Case{268435456, "256 MB"}, Case{1073741823, "1024 MB"},
        Case{1073741824, "1,0 GB"}, Case{5154941280, "4,8 GB"}, Case{907586048, "866 MB"}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_gb_mb(c.bytes), c.text);
  }
}

// Each DownloadError variant has its own prefix. The checksum text leaves out both digests.
// DiskFull shows needed and free through format_gb_mb: 907586048 gives 866 MB and 536870912 gives
// 512 MB.
TEST(DownloadErrorText, EachCaseHasItsText) {
  struct Case {
    DownloadError error;
    const char* text;
  };
  const Case cases[] = {
      {DownloadError::Io{OsError{28, "No space left on device"}},
       "filfel: No space left on device"},
      {DownloadError::Network{"servern svarade 404"}, "nätverksfel: servern svarade 404"},
      {DownloadError::Cancelled{}, "hämtningen avbröts"},
      {DownloadError::ChecksumMismatch{"aa", "bb"},
       "filen har fel kontrollsumma (SHA-256) och används inte; hämta den igen"},
      {DownloadError::DiskFull{907586048, 536870912},
       "för lite ledigt diskutrymme: 866 MB behövs men bara 512 MB finns"},
      {DownloadError::BadUrl{"ftp://x (kräver https)"},
       "otillåten nedladdningsadress: ftp://x (kräver https)"},
      {DownloadError::UnknownModel{"okänd-id"}, "okänd modell: okänd-id"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_download_error(c.error), c.text);
}

TEST(CheckDownloadUrl, HttpsAnywhereHttpOnlyToThisMachine) {
  for (const char* allowed : {"https://huggingface.co/x.gguf", "http://127.0.0.1:8080/file",
                              "http://localhost/file", "http://LOCALHOST:9/file"}) {
    SCOPED_TRACE(allowed);
    EXPECT_TRUE(check_download_url(allowed));
  }
  struct Refused {
    const char* address;
    const char* payload;
  };
  for (const Refused c : {
           Refused{"https://", "https://"},
           // A prefix test would let these through: the host is what counts.
           Refused{"http://localhost.example.net/file",
                   "http://localhost.example.net/file (kräver https)"},
           Refused{"http://127.0.0.1.example.net/file",
                   "http://127.0.0.1.example.net/file (kräver https)"},
           Refused{"http://localhost@example.net/file",
                   "http://localhost@example.net/file (kräver https)"},
           Refused{"http://example.net/file", "http://example.net/file (kräver https)"},
           Refused{"ftp://127.0.0.1/file", "ftp://127.0.0.1/file (kräver https)"},
           Refused{"file:///etc/passwd", "file:///etc/passwd (kräver https)"},
           Refused{"", " (kräver https)"},
       }) {
    SCOPED_TRACE(c.address);
    const auto result = check_download_url(c.address);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DownloadError(DownloadError::BadUrl{c.payload}));
  }
}

// From a remote origin, a plain-http target is refused as "kräver https", even when it points at
// loopback. An https target is refused when its host is this machine: localhost and any subdomain
// of it (case and a trailing dot ignored), any 127.x address, ::1, IPv4-mapped loopback and
// 0.0.0.0. localhost.example.net is a remote name and passes.
TEST(CheckRedirectUrl, FromARemoteAddressOnlyHttpsToARemoteHost) {
  const std::string remote = "https://huggingface.co/x.gguf";
  struct Case {
    std::string origin;
    std::string target;
    std::optional<std::string> refusal;  // the BadUrl payload
  } cases[] = {
      {remote, "https://cdn-lfs.example.net/x", std::nullopt},
      {remote, "http://cdn-lfs.example.net/x", "http://cdn-lfs.example.net/x (kräver https)"},
      {remote, "http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x (kräver https)"},
      {remote, "http://localhost/x", "http://localhost/x (kräver https)"},
      {remote, "https://localhost/x", "https://localhost/x (omdirigering till den här datorn)"},
      {remote, "https://127.0.0.2:631/x", "https://127.0.0.2:631/x (omdirigering till den här datorn)"},
      {remote, "https://[::1]/x", "https://[::1]/x (omdirigering till den här datorn)"},
      {remote, "https://[::ffff:127.0.0.1]/x",
       "https://[::ffff:127.0.0.1]/x (omdirigering till den här datorn)"},
      {remote, "https://0.0.0.0/x", "https://0.0.0.0/x (omdirigering till den här datorn)"},
      {remote, "https://api.localhost/x", "https://api.localhost/x (omdirigering till den här datorn)"},
      {remote, "https://LOCALHOST./x", "https://LOCALHOST./x (omdirigering till den här datorn)"},
      {remote, "https://localhost.example.net/x", std::nullopt},
      // A manifest address on this machine (as in tests) may lead anywhere allowed.
      {"http://127.0.0.1:9/x", "http://localhost:10/y", std::nullopt},
      {"http://localhost:9/x", "https://127.0.0.1/y", std::nullopt},
      {"http://127.0.0.1:9/x", "http://example.net/y", "http://example.net/y (kräver https)"},
  };
  // A case with no refusal must pass. A case with a refusal must fail with exactly that BadUrl
  // payload.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " -> " + c.target);
    const auto result = check_redirect_url(c.origin, c.target);
    if (!c.refusal) {
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DownloadError(DownloadError::BadUrl{*c.refusal}));
  }
}

// Every spelling of an address on this machine or its network, as the transport would
// reach it, is refused from a remote manifest address; public addresses pass.
TEST(CheckRedirectUrl, RefusesEverySpellingOfThisMachineAndTheLocalNetwork) {
  const std::string remote = "https://huggingface.co/x.gguf";
  const char* this_machine[] = {
      "127.1",           "0x7f.1",           "2130706433",        "0177.0.0.1",
      "017700000001",    "0x7f000001",       "127.0.0.1.",        "127.000.000.001",
      "0",               "[::ffff:7f00:1]",  "[::127.0.0.1]",     "[::7f00:1]",
      "[0:0:0:0:0:ffff:127.0.0.1]",          "[::FFFF:7F00:1]",   "[::]",
      "[0::1]",          "[::1%25lo]",       "[::ffff:0.0.0.0]",
  };
  // Private and link-local ranges: 10/8, 172.16/12, 192.168/16, 169.254/16, fe80::/10 (febf::1
  // still falls inside) and fc00::/7, in dotted, hex, single-number and IPv6-embedded forms.
  // 167772161 = 0x0A000001 = 10.0.0.1.
  const char* local_network[] = {
      "10.0.0.1",          "10.255.255.255",  "172.16.0.1",        "172.31.255.254",
      "192.168.1.1",       "169.254.169.254", "0xa.1",             "167772161",
      "[fe80::1%25lo]",    "[fe80::1]",       "[febf::1]",         "[fc00::1]",
      "[fd12:3456::1]",    "[::ffff:10.0.0.1]", "[::ffff:a9fe:a9fe]", "[::192.168.0.1]",
  };
  const char* elsewhere[] = {
      "93.184.216.34", "[2606:2800::1]", "172.15.255.255", "172.32.0.1",  "192.167.1.1",
      "169.253.0.1",   "11.0.0.1",       "[fec0::1]",      "[2001:db8::1]", "[::ffff:93.184.216.34]",
      "1.2.3.4.5",     "cdn.example.net",
  };
  for (const char* host : this_machine) {
    const std::string target = std::string("https://") + host + "/x";
    SCOPED_TRACE(target);
    const auto result = check_redirect_url(remote, target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              DownloadError(DownloadError::BadUrl{target + " (omdirigering till den här datorn)"}));
  }
  for (const char* host : local_network) {
    const std::string target = std::string("https://") + host + "/x";
    SCOPED_TRACE(target);
    const auto result = check_redirect_url(remote, target);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DownloadError(DownloadError::BadUrl{
                                  target + " (omdirigering till det lokala nätverket)"}));
  }
  for (const char* host : elsewhere) {
    const std::string target = std::string("https://") + host + "/x";
    SCOPED_TRACE(target);
    EXPECT_TRUE(check_redirect_url(remote, target));
  }
  // From a manifest address on this machine the old rules hold.
  EXPECT_TRUE(check_redirect_url("http://[::ffff:7f00:1]:9/x", "https://10.0.0.1/y"));
  EXPECT_TRUE(check_redirect_url("http://127.0.0.1:9/x", "https://[fe80::1%25lo]/y"));
}

// The address a connection reaches after name lookup, by the same rule.
TEST(CheckConnectionAddress, RefusesThisMachineAndTheLocalNetwork) {
  // The connection check runs on the address name lookup produced. Its refusal text names the URL
  // and that address, and its range rules are the same as for redirects.
  const std::string url = "https://cdn.example.net/x";
  struct Case {
    const char* address;
    const char* refusal;  // null: allowed
  } cases[] = {
      {"93.184.216.34", nullptr},
      {"2606:2800::1", nullptr},
      {"127.0.0.1", "https://cdn.example.net/x (adressen leder till den här datorn: 127.0.0.1)"},
      {"::1", "https://cdn.example.net/x (adressen leder till den här datorn: ::1)"},
      {"::ffff:127.0.0.1",
       "https://cdn.example.net/x (adressen leder till den här datorn: ::ffff:127.0.0.1)"},
      {"192.168.0.10",
       "https://cdn.example.net/x (adressen leder till det lokala nätverket: 192.168.0.10)"},
      {"fe80::1",
       "https://cdn.example.net/x (adressen leder till det lokala nätverket: fe80::1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto result = check_connection_address(url, c.address);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(result);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DownloadError(DownloadError::BadUrl{c.refusal}));
  }
  // Connections are checked only for a remote manifest address. A loopback origin, as in the
  // tests, is exempt, so the local test server can still be reached.
  EXPECT_TRUE(checks_connections("https://huggingface.co/x.gguf"));
  EXPECT_FALSE(checks_connections("http://127.0.0.1:9/x"));
  EXPECT_FALSE(checks_connections("http://localhost:9/x"));
}

}  // namespace
}  // namespace tavro
