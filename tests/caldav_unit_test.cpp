// The CalDAV pieces that need no server: command splitting, the password
// command, the XML reader against each server's dialect, and how strictly
// write answers are read, over a scripted transport.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <deque>

#include "caldav/client.h"
#include "caldav/hrefs.h"
#include "caldav/origins.h"
#include "caldav/password_command.h"
#include "caldav/server_text.h"
#include "caldav/xml.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>

namespace calbridge::caldav {
namespace {

using Words = std::optional<std::vector<std::string>>;

TEST(CaldavSplitCommand, SplitsAsAShellQuotes) {
  struct Case {
    const char* line;
    Words words;
  } cases[] = {
      {"pass show dav", std::vector<std::string>{"pass", "show", "dav"}},
      {"  secret-tool\tlookup  user 'a b' ", std::vector<std::string>{"secret-tool", "lookup", "user", "a b"}},
      {"echo \"x \\\"y\\\" \\$HOME \\n\"", std::vector<std::string>{"echo", "x \"y\" $HOME \\n"}},
      {"a\\ b c\\'d", std::vector<std::string>{"a b", "c'd"}},
      {"'it'\"'\"'s' ''", std::vector<std::string>{"it's", ""}},
      {"echo $HOME ~ *;|", std::vector<std::string>{"echo", "$HOME", "~", "*;|"}},
      {"a\\\nb", std::vector<std::string>{"ab"}},
      {"'unclosed", std::nullopt},
      {"\"unclosed", std::nullopt},
      {"trailing\\", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command(c.line), c.words) << c.line;
}

TEST(CaldavPasswordCommand, FirstLineOfASuccessfulCommandOnly) {
  struct Case {
    const char* line;
    int timeout_ms;
    bool ok;
    const char* password_or_error;
  } cases[] = {
      {"printf 'pw one\\r\\nsecond\\n'", 5000, true, "pw one"},
      {"echo $HOME", 5000, true, "$HOME"},
      {"sh -c 'echo leaked; exit 3'", 5000, false, "status 3"},
      {"true", 5000, false, "printed nothing"},
      {"sleep 10", 200, false, "in time"},
      {"/nonexistent/program", 5000, false, "cannot start"},
      {"'", 5000, false, "unclosed"},
      // Done once it exits, though a child it left holds the output open.
      {"sh -c 'echo pw; sleep 60 & echo $! >/tmp/calbridge-test-lingering.pid'", 10000, true, "pw"},
      // A NUL would cut the password short where it is handed on.
      {"printf '\\000pw\\n'", 5000, false, "NUL"},
      {"printf 'p\\000w\\n'", 5000, false, "NUL"},
      {"printf '\\nsecond line\\n'", 5000, false, "empty"},
  };
  for (const auto& c : cases) {
    PasswordResult r = run_password_command(c.line, std::chrono::milliseconds(c.timeout_ms));
    EXPECT_EQ(r.ok, c.ok) << c.line;
    if (c.ok)
      EXPECT_EQ(r.password, c.password_or_error) << c.line;
    else
      EXPECT_NE(r.error.find(c.password_or_error), std::string::npos) << c.line << ": " << r.error;
  }
  pid_t lingering = 0;
  std::ifstream("/tmp/calbridge-test-lingering.pid") >> lingering;
  if (lingering > 0) kill(lingering, SIGKILL);
  unlink("/tmp/calbridge-test-lingering.pid");
}

TEST(CaldavPasswordCommand, ATokenIsOneThatFitsAHeader) {
  struct Case {
    const char* line;
    const char* token;  // nullptr: refused
  } cases[] = {
      {"echo ya29.a0Af-_~+/xyz==", "ya29.a0Af-_~+/xyz=="},
      {"printf 'tok\\r\\nsecond\\n'", "tok"},
      {"echo 'two words'", nullptr},
      {"printf 'to\\rk\\n'", nullptr},
      {"echo ==", nullptr},
      {"echo tok=en", nullptr},
  };
  for (const auto& c : cases) {
    PasswordResult r = run_token_command(c.line, std::chrono::seconds(5));
    EXPECT_EQ(r.ok, c.token != nullptr) << c.line << ": " << r.error;
    if (c.token) {
      EXPECT_EQ(r.password, c.token) << c.line;
    }
  }
}

TEST(CaldavOrigins, DiscoveryMovesOnlyFromHttpsToHttpsWithinOneDomain) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  } cases[] = {
      {"https://dav.example.com/", "https://dav.example.com:443/alice/", true},
      {"https://caldav.icloud.com/", "https://p12-caldav.icloud.com/123/calendars/", true},
      {"https://example.co.uk/dav/", "https://cal.example.co.uk/", true},
      {"https://dav.example.com/", "https://dav.example.com:8443/", true},
      {"https://DAV.Example.com/", "https://other.EXAMPLE.com/", true},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/alice/", true},
      {"https://dav.example.com/", "http://dav.example.com/", false},      // downgrade
      {"http://dav.example.com/", "https://dav.example.com/", false},      // not what the account was added with
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/", false},         // another port
      {"http://127.0.0.1:8080/", "http://localhost:8080/", false},         // another host
      {"https://10.0.0.1/", "https://10.0.0.2/", false},                   // addresses have no domain
      {"https://dav.example.com/", "https://example.org/", false},
      {"https://alice.github.io/", "https://mallory.github.io/", false},    // a public suffix between them
      {"https://example.co.uk/", "https://other.co.uk/", false},
      {"https://dav.example.com/", "https://user:pw@cal.example.com/", false},
      {"https://dav.example.com/", "ftp://dav.example.com/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_move(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  EXPECT_TRUE(has_userinfo("https://alice:pw@dav.example.com/"));
  EXPECT_TRUE(has_userinfo("https://alice@dav.example.com/"));
  EXPECT_FALSE(has_userinfo("https://dav.example.com/a@b/"));
  EXPECT_EQ(shown_url("https://alice:pw@dav.example.com/x/"), "https://dav.example.com/x/");
}

TEST(CaldavHrefs, MembersAndCalendarsStayInside) {
  const std::string cal = "https://dav.example.com/home/cal1/";
  struct Case {
    std::string member;
    bool inside;
  } members[] = {
      {cal + "e1.ics", true},
      {"https://dav.example.com/home/cal1/e%31.ics", true},
      {"https://DAV.example.com:443/home/%63al1/e1.ics", true},
      {cal, false},
      {cal + "sub/e1.ics", false},
      {"https://dav.example.com/bob/private/e1.ics", false},
      {"https://dav.example.com/home/cal1/../../bob/e1.ics", false},
      {"https://dav.example.com/home/cal1/%2e%2e/%2E%2E/bob/e1.ics", false},
      {"https://dav.example.com/home/cal1/.%2E/cal2/e1.ics", false},
      {"https://dav.example.com/home/cal1/a%2F..%2F..%2Fbob", false},
      {"https://dav.example.com/home/cal1/a%5Cb.ics", false},
      {"https://dav.example.com/home/cal1/e1.ics?x=1", false},
      {"https://other.example.com/home/cal1/e1.ics", false},
      {"http://dav.example.com/home/cal1/e1.ics", false},
      {"https://u:p@dav.example.com/home/cal1/e1.ics", false},
  };
  for (const auto& c : members) EXPECT_EQ(is_member_of(cal, c.member), c.inside) << c.member;
  const std::string home = "https://dav.example.com/home/";
  struct Calendar {
    std::string url;
    bool inside;
  } calendars[] = {
      {home + "cal1/", true},
      {home + "a/b/", true},
      {home, false},
      {"https://dav.example.com/home", false},
      {"https://dav.example.com/", false},
      {"https://dav.example.com/principals/alice/", false},
      {"https://dav.example.com/home/%2e%2e/", false},
      {"https://dav.example.com/homework/", false},
      {"https://evil.example.org/home/cal1/", false},
  };
  for (const auto& c : calendars) EXPECT_EQ(is_inside_home(home, c.url), c.inside) << c.url;
  EXPECT_EQ(remove_dot_segments("/a/b/c/./../../g"), "/a/g");
  EXPECT_EQ(remove_dot_segments("mid/content=5/../6"), "mid/6");
}

// A calendar's hrefs are read without curl where they are plain: the path
// and the resolved URL must be the ones curl gives, and one calendar's
// members must never be judged by another calendar read before it.
TEST(CaldavHrefs, APlainUrlIsReadAsCurlReadsIt) {
  const char* urls[] = {
      "http://127.0.0.1:54295/alice/cal/e1.ics",  "https://DAV.example.com/home/cal1/e%31.ics",
      "https://dav.example.com/home/a%2fb.ics",   "http://h/a/b;c=d/e@f:g!$&'()*+,=~.ics",
      "http://h/a/%zz.ics",                       "http://h/a/./b.ics",
      "http://h/a/../b.ics",                      "http://h/a//b.ics",
      "http://h/a/b.ics?x=1",                     "http://h/a/b.ics#f",
      "http://h/a/b c.ics",                       "http://h:65536/a.ics",
      "http://h:/a.ics",                          "http://:80/a.ics",
      "http://[::1]:80/a.ics",                    "http://u@h/a.ics",
      "HTTP://h/a.ics",                           "http://h/",
      "http://h/%",                               "http://h/a\\b.ics",
  };
  for (const char* url : urls) {
    CURLU* u = curl_url();
    if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
      char* path = nullptr;
      char* query = nullptr;
      curl_url_get(u, CURLUPART_PATH, &path, 0);
      curl_url_get(u, CURLUPART_QUERY, &query, 0);
      std::string expected = path;
      if (query != nullptr) expected += "?" + std::string(query);
      curl_free(path);
      curl_free(query);
      EXPECT_EQ(href_path(url), href_path(expected)) << url;
    } else {
      EXPECT_NE(href_path(url).front(), '/') << url << ": curl does not read it, so it is no path";
    }
    curl_url_cleanup(u);
  }
  // Hrefs resolved against a base as curl resolves them.
  const char* bases[] = {"http://127.0.0.1:54295/dav/cal/", "HTTPS://User@Dav.Example.com:443/home/",
                         "http://h/a/b?q=1", "not a url"};
  const char* references[] = {"/dav/cal/e1.ics", "/x/%41%2f.ics", "/x/./y.ics", "/x//y.ics", "//other/x.ics",
                              "e1.ics",          "../up.ics",     "/",          "/a b.ics",  "/a?q",
                              "https://other.example.com/x.ics"};
  for (const char* base : bases) {
    for (const char* reference : references) {
      std::string expected;
      CURLU* u = curl_url();
      if (curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK &&
          curl_url_set(u, CURLUPART_URL, reference, 0) == CURLUE_OK) {
        char* url = nullptr;
        curl_url_get(u, CURLUPART_URL, &url, 0);
        expected = url;
        curl_free(url);
      }
      curl_url_cleanup(u);
      EXPECT_EQ(resolve_url(base, reference), expected) << base << " + " << reference;
    }
  }
  const std::string a = "http://h/home/a/", b = "http://h/home/b/";
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(is_member_of(a, a + "e.ics"));
    EXPECT_FALSE(is_member_of(b, a + "e.ics"));
    EXPECT_TRUE(is_member_of(b, b + "e.ics"));
    EXPECT_FALSE(is_member_of(a, b + "e.ics"));
    EXPECT_FALSE(is_member_of("", a + "e.ics"));
  }
}

TEST(CaldavServerText, ValuesAreCheckedBeforeUse) {
  struct Etag {
    const char* text;
    const char* kept;
  } etags[] = {
      {"\"abc\"", "\"abc\""},
      {" W/\"abc\" ", "W/\"abc\""},
      {"\"a\"\r\nX-Injected: yes", ""},
      {"\"a b\"", ""},
      {"\"a\"b\"", ""},
      {"abc", ""},
      {"\"", ""},
      {"\"\x7f\"", ""},
  };
  for (const auto& e : etags) EXPECT_EQ(valid_etag(e.text), e.kept) << e.text;
  EXPECT_EQ(valid_etag("\"" + std::string(2000, 'a') + "\""), "");
  EXPECT_EQ(display_text(" Work\n\xE2\x80\xAEPlay\t\x01 "), "Work Play");
  EXPECT_EQ(display_text("a\xE2\x81\xA6" "b\xE2\x81\xA9" "c"), "abc");
  EXPECT_EQ(display_text(std::string(100'017, 'x')), std::string(255, 'x'));
  EXPECT_EQ(display_text("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(valid_color("#FF8800"), "#FF8800");
  EXPECT_EQ(valid_color("#ff8800cc"), "#ff8800cc");
  EXPECT_EQ(valid_color("red"), "");
  EXPECT_EQ(valid_color("#FF88001"), "");
  EXPECT_EQ(valid_token(std::string(9000, 't')), "");
  EXPECT_EQ(valid_token(" http://example.com/ns/sync/12 "), "http://example.com/ns/sync/12");
}

// Refused before anything is sent: a port nothing listens on would answer
// "unreachable" instead.
TEST(CaldavTransport, SendsOnlyToTheAccountsOriginAndOneLineHeaders) {
  HttpSettings settings;
  settings.origins = {"http://127.0.0.1:9"};
  settings.user = "alice";
  settings.password = "secret";
  CurlTransport http(settings);
  struct Case {
    HttpRequest request;
    TransportFailure failure;
  } cases[] = {
      {{"GET", "http://127.0.0.1:9/a", {}, {}}, TransportFailure::unreachable},
      {{"GET", "http://127.0.0.1:10/a", {}, {}}, TransportFailure::refused_url},
      {{"GET", "https://127.0.0.1:9/a", {}, {}}, TransportFailure::refused_url},
      {{"GET", "http://localhost:9/a", {}, {}}, TransportFailure::refused_url},
      {{"GET", "http://alice:secret@127.0.0.1:9/a", {}, {}}, TransportFailure::refused_url},
      {{"GET", "file:///etc/passwd", {}, {}}, TransportFailure::refused_url},
      {{"DELETE", "http://127.0.0.1:9/a", {{"If-Match", "\"a\"\r\nX-Injected: 1"}}, {}}, TransportFailure::other},
  };
  for (const auto& c : cases) {
    HttpResponse r = http.send(c.request);
    EXPECT_EQ(r.failure, c.failure) << c.request.url << ": " << r.failure_text;
    EXPECT_EQ(r.failure_text.find("secret"), std::string::npos) << r.failure_text;
  }
  EXPECT_EQ(http.exchanges(), 1u);
}

std::vector<DavResponse> parse_all(const std::string& body, MultistatusResult* result = nullptr) {
  std::vector<DavResponse> out;
  MultistatusResult r = parse_multistatus(body, {{kDav, "getetag"}, {kCaldav, "calendar-data"}, {kCaldav, "other"}},
                                          [&](DavResponse&& d) { out.push_back(std::move(d)); });
  if (result) *result = r;
  return out;
}

// One reply in each server's dialect, with the same content.
const char* kDefaultNamespace =
    "<?xml version='1.0' encoding='utf-8'?>\n"
    "<multistatus xmlns=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><response><href>/a/c/1.ics</href>"
    "<propstat><prop><getetag>\"e1\"</getetag><C:calendar-data>BEGIN:VCALENDAR\r\nSUMMARY:A &amp; B\r\n"
    "END:VCALENDAR\r\n</C:calendar-data></prop><status>HTTP/1.1 200 OK</status></propstat>"
    "<propstat><prop><C:other/></prop><status>HTTP/1.1 404 Not Found</status></propstat></response>"
    "<response><href>/a/c/2.ics</href><status>HTTP/1.1 404 Not Found</status></response>"
    "<sync-token>http://radicale.org/ns/sync/abc</sync-token></multistatus>";
const char* kPrefixed =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<ns0:multistatus xmlns:ns0=\"DAV:\" xmlns:ns1=\"urn:ietf:params:xml:ns:caldav\">\n  <ns0:response>"
    "<ns0:href>/a/c/1.ics</ns0:href><ns0:propstat><ns0:status>HTTP/1.1 200 OK</ns0:status><ns0:prop>"
    "<ns0:getetag>\"e1\"</ns0:getetag><ns1:calendar-data><![CDATA[BEGIN:VCALENDAR\r\nSUMMARY:A & B\r\n]]>"
    "END:VCALENDAR\r\n</ns1:calendar-data></ns0:prop></ns0:propstat></ns0:response>\n"
    "<ns0:response><ns0:href>/a/c/2.ics</ns0:href><ns0:status>HTTP/1.1 404 Not Found</ns0:status>"
    "</ns0:response><ns0:sync-token>http://radicale.org/ns/sync/abc</ns0:sync-token></ns0:multistatus>";

TEST(CaldavXml, EveryDialectReadsAlike) {
  for (const char* body : {kDefaultNamespace, kPrefixed}) {
    MultistatusResult result;
    auto responses = parse_all(body, &result);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.sync_token, "http://radicale.org/ns/sync/abc");
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0].href, "/a/c/1.ics");
    const Property* etag = responses[0].find({kDav, "getetag"});
    const Property* data = responses[0].find({kCaldav, "calendar-data"});
    ASSERT_TRUE(etag && data);
    EXPECT_EQ(etag->text, "\"e1\"");
    // The XML reader's own line-end rule shows: CRLF stays only inside CDATA.
    std::string lines = data->text;
    lines.erase(std::remove(lines.begin(), lines.end(), '\r'), lines.end());
    EXPECT_EQ(lines, "BEGIN:VCALENDAR\nSUMMARY:A & B\nEND:VCALENDAR\n");
    EXPECT_EQ(responses[0].find({kCaldav, "other"}), nullptr);  // only in a 404 propstat
    EXPECT_EQ(responses[1].status, 404);
  }
}

TEST(CaldavXml, RefusesWhatIsNotAPlainMultistatus) {
  const char* bodies[] = {
      // An entity defined in the document: never expanded, the reply refused.
      "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
      "<multistatus xmlns=\"DAV:\"><response><href>&b;</href></response></multistatus>",
      // An external entity.
      "<?xml version=\"1.0\"?><!DOCTYPE m SYSTEM \"http://127.0.0.1:1/x.dtd\"><multistatus xmlns=\"DAV:\"/>",
      // Right local name, wrong namespace.
      "<multistatus xmlns=\"urn:other\"><response><href>/x</href></response></multistatus>",
      // Cut short.
      "<multistatus xmlns=\"DAV:\"><response><href>/x</href></response><response><hr",
      "",
      "<html><body>Welcome</body></html>",
  };
  for (const char* body : bodies) {
    MultistatusResult result;
    parse_all(body, &result);
    EXPECT_FALSE(result.ok) << body;
  }
}

std::string text_of(const std::string& xml, const char* element) {
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
  EXPECT_NE(doc, nullptr) << xml;
  if (doc == nullptr) return {};
  std::string out;
  std::function<void(xmlNodePtr)> walk = [&](xmlNodePtr n) {
    for (; n; n = n->next) {
      if (n->type == XML_ELEMENT_NODE && std::string(reinterpret_cast<const char*>(n->name)) == element) {
        xmlChar* t = xmlNodeGetContent(n);
        out = reinterpret_cast<const char*>(t);
        xmlFree(t);
      }
      walk(n->children);
    }
  };
  walk(xmlDocGetRootElement(doc));
  xmlFreeDoc(doc);
  return out;
}

TEST(CaldavXml, RequestBodiesCarryAnyTextIntact) {
  const std::string awkward = "Tom & Jerry's <\"best\"> ]]> \xC3\xA9";
  EXPECT_EQ(text_of(mkcalendar_body(awkward, "#FF0000"), "displayname"), awkward);
  EXPECT_EQ(text_of(sync_collection_body(awkward, {}), "sync-token"), awkward);
  EXPECT_EQ(text_of(calendar_multiget_body({awkward}, true), "href"), awkward);
  // Characters XML cannot hold at all are left out rather than making the body unreadable.
  EXPECT_EQ(text_of(mkcalendar_body(std::string("a\x01" "b"), ""), "displayname"), "ab");
}

// Answers from a script, in order; records what was asked.
class ScriptedTransport final : public HttpTransport {
 public:
  std::deque<HttpResponse> answers;
  std::vector<HttpRequest> asked;
  HttpResponse send(const HttpRequest& request) override {
    asked.push_back(request);
    if (answers.empty()) {
      HttpResponse none;
      none.failure = TransportFailure::unreachable;
      return none;
    }
    HttpResponse r = answers.front();
    answers.pop_front();
    r.url = request.url;
    return r;
  }
  void allow_origin(const std::string&) override {}
};

HttpResponse answer(long status, std::string body = {}, Headers headers = {}) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TEST(CaldavWrites, OnlyCreatedOrNoContentWithAnEtagIsStored) {
  const std::string etag_reply =
      "<multistatus xmlns=\"DAV:\"><response><href>/c/x.ics</href><propstat><prop><getetag>\"p\"</getetag>"
      "</prop><status>HTTP/1.1 200 OK</status></propstat></response></multistatus>";
  const std::string wrapped_412 =
      "<ns0:multistatus xmlns:ns0=\"DAV:\"><ns0:response><ns0:href>/c/x.ics</ns0:href><ns0:status>HTTP/1.1 412 "
      "Precondition Failed</ns0:status></ns0:response></ns0:multistatus>";
  const std::string uid_conflict =
      "<D:error xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><C:no-uid-conflict><D:href>/c/y.ics"
      "</D:href></C:no-uid-conflict></D:error>";
  struct Case {
    const char* name;
    std::vector<HttpResponse> answers;
    std::optional<ErrorKind> error;  // nullopt: stored
    const char* etag;
  } cases[] = {
      {"201 with ETag", {answer(201, "", {{"etag", "\"a\""}})}, std::nullopt, "\"a\""},
      {"204, ETag asked for", {answer(204), answer(207, etag_reply)}, std::nullopt, "\"p\""},
      {"201, no ETag anywhere", {answer(201), answer(207, "<multistatus xmlns=\"DAV:\"/>")}, ErrorKind::bad_reply, ""},
      {"200 with ETag, as a replace may be answered", {answer(200, "", {{"etag", "\"a\""}})}, std::nullopt, "\"a\""},
      {"ETag holding a line break, ETag asked for", {answer(201, "", {{"etag", "\"a\"\r\nX: y"}}), answer(207, etag_reply)},
       std::nullopt, "\"p\""},
      {"412 in a 207", {answer(207, wrapped_412)}, ErrorKind::precondition_failed, ""},
      {"any other 207", {answer(207, etag_reply)}, ErrorKind::rejected, ""},
      {"412", {answer(412)}, ErrorKind::precondition_failed, ""},
      {"409 no-uid-conflict", {answer(409, uid_conflict)}, ErrorKind::uid_conflict, ""},
      {"409 otherwise", {answer(409, "conflict")}, ErrorKind::rejected, ""},
      {"507", {answer(507)}, ErrorKind::rejected, ""},
      {"401", {answer(401)}, ErrorKind::unauthorized, ""},
      {"no answer", {}, ErrorKind::unreachable, ""},
  };
  for (const auto& c : cases) {
    ScriptedTransport http;
    http.answers.assign(c.answers.begin(), c.answers.end());
    try {
      WriteResult r = put_object(http, "http://127.0.0.1:1/c/x.ics", "BEGIN:VCALENDAR\r\n", "");
      EXPECT_FALSE(c.error) << c.name << ": taken as stored";
      EXPECT_EQ(r.etag, c.etag) << c.name;
    } catch (const Error& e) {
      ASSERT_TRUE(c.error) << c.name << ": " << e.what();
      EXPECT_EQ(e.kind(), *c.error) << c.name << ": " << e.what();
    }
    ASSERT_FALSE(http.asked.empty());
    EXPECT_EQ(http.asked[0].method, "PUT");
  }
}

}  // namespace
}  // namespace calbridge::caldav
