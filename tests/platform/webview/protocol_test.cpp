/*
 * Tests the pure functions between the page and the native side. They parse the page's JSON
 * requests into a kind with command, arguments, text and file filters, and refuse malformed ones
 * with a fixed message. They also build ok and err replies, check event names, build the script
 * that hands an event to the page, and classify addresses for navigation. None of them needs a
 * window, so each case is a plain input and an expected output.
 */
#include "platform/webview/detail/protocol.hpp"

#include <gtest/gtest.h>

#include "platform/webview/app_handle.hpp"

namespace tavro::platform::webview::detail {
namespace {

TEST(BridgeRequest, ReadsEveryKind) {
  struct Case {
    const char* name;
    const char* json;
    RequestKind kind;
    std::string command;
    std::string args;
    std::string text;
    std::vector<FileFilter> filters;
  };
  // Fields a kind does not use keep their defaults, "" and "{}". Args that are absent or null also
  // become "{}", and args that are present come back as compact JSON text. Each filter extension
  // turns into a glob in which every letter matches either case and other characters stay as they
  // are: "gguf" gives "*.[gG][gG][uU][fF]" and "Tar-2" gives "*.[tT][aA][rR]-2".
  const Case cases[] = {
      {"invoke with args",
       R"({"kind":"invoke","cmd":"ask","args":{"question":"Vad är å?"}})",
       RequestKind::Invoke,
       "ask",
       R"({"question":"Vad är å?"})",
       "",
       {}},
      {"invoke without args",
       R"({"kind":"invoke","cmd":"get_state"})",
       RequestKind::Invoke,
       "get_state",
       "{}",
       "",
       {}},
      {"invoke with null args",
       R"({"kind":"invoke","cmd":"get_state","args":null})",
       RequestKind::Invoke,
       "get_state",
       "{}",
       "",
       {}},
      {"folder picker", R"({"kind":"pick_folder"})", RequestKind::PickFolder, "", "{}", "", {}},
      {"file picker",
       R"({"kind":"pick_file","filters":[{"name":"GGUF","extensions":["gguf"]}]})",
       RequestKind::PickFile,
       "",
       "{}",
       "",
       {{"GGUF", {"*.[gG][gG][uU][fF]"}}}},
      {"filter of any case, digits kept",
       R"({"kind":"pick_file","filters":[{"name":"Arkiv","extensions":["Tar-2","x_y"]}]})",
       RequestKind::PickFile,
       "",
       "{}",
       "",
       {{"Arkiv", {"*.[tT][aA][rR]-2", "*.[xX]_[yY]"}}}},
      {"file picker without filters",
       R"({"kind":"pick_file"})",
       RequestKind::PickFile,
       "",
       "{}",
       "",
       {}},
      {"message",
       R"({"kind":"message","message":"Klart"})",
       RequestKind::Message,
       "",
       "{}",
       "Klart",
       {}},
      {"confirm",
       R"({"kind":"confirm","message":"Rensa?"})",
       RequestKind::Confirm,
       "",
       "{}",
       "Rensa?",
       {}},
      {"open url",
       R"({"kind":"open_url","url":"https://example.org/"})",
       RequestKind::OpenUrl,
       "",
       "{}",
       "https://example.org/",
       {}},
      {"copy text",
       R"({"kind":"copy_text","text":"Tavro 0.3.0\nå"})",
       RequestKind::CopyText,
       "",
       "{}",
       "Tavro 0.3.0\nå",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = parse_bridge_request(c.json);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->kind, c.kind);
    EXPECT_EQ(request->command, c.command);
    EXPECT_EQ(request->args_json, c.args);
    EXPECT_EQ(request->text, c.text);
    EXPECT_EQ(request->filters, c.filters);
  }
}

TEST(BridgeRequest, RefusesMalformedMessagesWithTheirReason) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;
  };
  // Bad JSON and a non-object share one message, as do an empty command and a non-string one. An
  // extension of "*" is refused as a filter, just like a filters value that is not a list.
  const Case cases[] = {
      {"not json", "{kind", "ogiltigt meddelande från sidan"},
      {"not an object", "[1,2]", "ogiltigt meddelande från sidan"},
      {"no kind", R"({"cmd":"x"})", "meddelandet saknar sort"},
      {"unknown kind", R"({"kind":"eval"})", "okänd sorts meddelande: eval"},
      {"invoke without name", R"({"kind":"invoke","cmd":""})", "meddelandet saknar kommandonamn"},
      {"invoke with number name", R"({"kind":"invoke","cmd":3})",
       "meddelandet saknar kommandonamn"},
      {"wildcard extension", R"({"kind":"pick_file","filters":[{"name":"A","extensions":["*"]}]})",
       "ogiltigt filfilter"},
      {"filter not a list", R"({"kind":"pick_file","filters":"gguf"})", "ogiltigt filfilter"},
      {"message without text", R"({"kind":"confirm"})", "meddelandet saknar text"},
      {"url not a string", R"({"kind":"open_url","url":5})", "meddelandet saknar adress"},
      {"copy without text", R"({"kind":"copy_text","text":null})", "meddelandet saknar text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = parse_bridge_request(c.json);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), c.error);
  }
}

TEST(BridgeReply, WrapsValueOrErrorText) {
  // ok_reply embeds its argument as raw JSON unchanged, while err_reply escapes quotes and
  // newlines. The lone 0xFF byte, which is not valid UTF-8, becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(ok_reply("[1,{\"a\":null}]"), R"({"ok":[1,{"a":null}]})");
  EXPECT_EQ(err_reply("fel \"här\"\nå"), R"({"err":"fel \"här\"\nå"})");
  EXPECT_EQ(err_reply("trasig \xff"), "{\"err\":\"trasig \xEF\xBF\xBD\"}");
}

TEST(BridgeReply, PathsThatAreNotUtf8AreNotTurnedIntoText) {
  EXPECT_EQ(json_string_exact("/hem/åsa/Mina \"dokument\""), R"("/hem/åsa/Mina \"dokument\"")");
  // Unlike err_reply, a byte sequence that is not UTF-8 gives nullopt instead of a replacement, so
  // a path is never altered into different text.
  EXPECT_EQ(json_string_exact("/hem/\xe5sa"), std::nullopt);
}

TEST(EventName, AllowsOnlyTheFrameworkCharacters) {
  for (const char* name : {"tavro-event", "tavro-answer", "a/b:c_d", "X9"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_valid_event_name(name));
  }
  // The refused names are the empty one, one with a space, one with a quote, one with non-ASCII
  // letters and one with a semicolon.
  for (const char* name : {"", "tavro event", "tavro\"", "händelse", "a;b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(is_valid_event_name(name));
  }
}

TEST(EventScript, CarriesThePayloadAsAStringSoItCannotRunAsScript) {
  // Both the name and the payload reach the page as quoted string literals. The payload is only
  // passed to JSON.parse, so the alert(1) inside it stays text. Dispatch happens only when
  // window.__tavro has a dispatch function.
  EXPECT_EQ(event_script("tavro-event", R"({"type":"token","text":"x"});alert(1);//"})"),
            "(function(n,p){var t=window.__tavro;"
            "if(t&&typeof t.dispatch===\"function\")t.dispatch(n,JSON.parse(p));})("
            R"("tavro-event","{\"type\":\"token\",\"text\":\"x\"});alert(1);//\"}");)");
}

TEST(Navigation, ClassifiesAddresses) {
  struct Case {
    const char* url;
    UrlKind kind;
  };
  // Schemes compare without regard to case, and a tavro address is a Page only when its host is
  // exactly "app". An http or https address counts as External only with "//" and a host free of
  // spaces. Every other scheme, the empty string and a leading "-" are Refused.
  const Case cases[] = {
      {"tavro://app/index.html", UrlKind::Page},
      {"tavro://app", UrlKind::Page},
      {"tavro://app/?x#y", UrlKind::Page},
      {"TAVRO://app/index.html", UrlKind::Page},
      {"tavro://app.evil/index.html", UrlKind::Refused},
      {"tavro://other/index.html", UrlKind::Refused},
      {"https://example.org/licens", UrlKind::External},
      {"HTTP://example.org", UrlKind::External},
      {"https://user@example.org:8080/x", UrlKind::External},
      {"https:///no-host", UrlKind::Refused},
      {"https:example.org", UrlKind::Refused},
      {"https://exa mple.org", UrlKind::Refused},
      {"file:///etc/passwd", UrlKind::Refused},
      {"javascript:alert(1)", UrlKind::Refused},
      {"mailto:anna@example.org", UrlKind::Refused},
      {"about:blank", UrlKind::Refused},
      {"data:text/html,<p>", UrlKind::Refused},
      {"", UrlKind::Refused},
      {"-https://x", UrlKind::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(classify_url(c.url), c.kind);
  }
}

}  // namespace
}  // namespace tavro::platform::webview::detail
