// The exchange through its face alone (bytes in, bytes back), with no connection and no
// descriptor: a request handed over in receives of any size is answered exactly as when it
// comes in one receive, and the bytes that are not the request's own are left to the caller.
#include "http/exchange.h"

#include <gtest/gtest.h>

#include <string>

#include "common/resource_strings.h"
#include "http/access_gate.h"
#include "tests/support/passwords.h"
#include "tests/support/test_server.h"
#include "tests/unit/exchange_driver.h"

namespace {

struct Answer {
  Exchange::Step step;
  int32_t status_id;
  std::string response;  // without its Date line
  size_t left;           // bytes of the input that were not the request's
  bool head_cut_off;
};

Answer Take(SettingsSource& settings, const std::string& input, size_t size) {
  Exchange exchange(settings);
  Exchange::Step step = Exchange::Step::kNeedMore;
  const size_t consumed = wyrtest::Feed(exchange, input, size, &step);
  Answer answer{step, 0, {}, input.size() - consumed, exchange.HeadCutOff()};
  if (step == Exchange::Step::kAnswerReady) answer.response = wyrtest::WithoutDate(wyrtest::ReadAnswer(exchange));
  answer.status_id = exchange.request().status_id;
  return answer;
}

TEST(Exchange, AnyReceiveSizesGiveTheAnswerOfOne) {
  wyrtest::TempDir share;
  share.Write("a.txt", "hello\n");
  share.Write("big.bin", std::string(40000, 'b'));
  share.MakeFolder("docs");
  share.Write("docs/b.txt", "b");
  wyrtest::FixedSettings settings;
  settings.value.shared_folder = share.path();
  settings.value.port = 8080;

  struct Case {
    const char* label;
    std::string input;
    int32_t status_id;
    size_t left;
    bool head_cut_off;
  } cases[] = {
      {"file", "GET /a.txt HTTP/1.0\r\nHost: x\r\n\r\n", STR_STATUS_200, 0, false},
      {"streamed file", "GET /big.bin HTTP/1.0\r\n\r\n", STR_STATUS_200, 0, false},
      {"listing", "GET /docs/ HTTP/1.0\r\n\r\n", STR_STATUS_200, 0, false},
      {"bare line feeds", "get /a.txt HTTP/1.0\nRange: bytes=1-2\n\n", STR_STATUS_206, 0, false},
      {"missing", "GET /b.txt HTTP/1.0\r\n\r\n", STR_STATUS_404, 0, false},
      {"empty line first", "\r\nGET /a.txt HTTP/1.0\r\n\r\n", STR_STATUS_501, 23, false},
      {"bytes behind the head", "HEAD /a.txt HTTP/1.0\r\n\r\nGET", STR_STATUS_200, 3, false},
      {"line too long", "GET /" + std::string(kMaxLineLength, 'a') + " HTTP/1.0\r\n\r\n", STR_STATUS_400, 17, true},
      {"upload while uploads are off",
       "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 9\r\n\r\n--b\r\n",
       STR_STATUS_403, 0, false},
      {"bytes behind a body", "GET /a.txt HTTP/1.0\r\nContent-Length: 2\r\n\r\nxyGET", STR_STATUS_501, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Answer whole = Take(settings, c.input, c.input.size());
    EXPECT_EQ(whole.step, Exchange::Step::kAnswerReady);
    EXPECT_EQ(whole.status_id, c.status_id);
    EXPECT_EQ(whole.left, c.left);
    EXPECT_EQ(whole.head_cut_off, c.head_cut_off);
    for (size_t size : {size_t{1}, size_t{2}, size_t{7}, size_t{100}}) {
      const Answer cut = Take(settings, c.input, size);
      EXPECT_EQ(cut.step, whole.step) << size;
      EXPECT_EQ(cut.response, whole.response) << size;
    }
  }
  // What a streamed file's body source gives is the file, byte for byte.
  const Answer big = Take(settings, "GET /big.bin HTTP/1.0\r\n\r\n", 100);
  EXPECT_TRUE(big.response.ends_with("\r\n\r\n" + std::string(40000, 'b')));
}

// A client that waits for "100 Continue" before its body is told to go on, once, and only
// while the body will be read.
TEST(Exchange, InterimAnswerOnlyToAClientThatWaitsForIt) {
  wyrtest::TempDir share;
  wyrtest::FixedSettings settings;
  settings.value.shared_folder = share.path();
  settings.value.upload_enabled = 1;
  settings.value.upload_folder = share.path();
  const std::string head = "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 9\r\n";
  const std::pair<std::string, bool> cases[] = {
      {head + "Expect: 100-continue\r\n\r\n", true},
      {head + "Expect: 100-continue\r\n\r\n--b", false},  // part of the body came with the head
      {head + "\r\n", false},
  };
  for (const auto& [input, told] : cases) {
    Exchange exchange(settings);
    const Exchange::Intake intake =
        exchange.TakeReceived({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
    EXPECT_EQ(intake.interim, told ? "HTTP/1.1 100 Continue\r\n\r\n" : "") << input;
    EXPECT_EQ(intake.step, Exchange::Step::kNeedMore);
    EXPECT_TRUE(intake.head_complete);
  }
}

TEST(Exchange, CountsEveryBodyByteAndNoMore) {
  // Refused bodies are still counted, so the connection drains exactly what is left of them;
  // bytes behind the declared length are not the request's.
  wyrtest::TempDir share;
  wyrtest::FixedSettings settings;
  settings.value.shared_folder = share.path();
  settings.value.upload_folder = share.path();
  struct Case {
    const char* label;
    int enabled;
    const char* content_length;
    size_t received;  // bytes after the head
    Exchange::Step step;
    int64_t left;     // of the declared body
    size_t not_own;   // of the bytes handed over
  } cases[] = {
      {"refused at once", 0, "1000", 100, Exchange::Step::kAnswerReady, 900, 0},
      {"head only", 1, "1000", 0, Exchange::Step::kNeedMore, 1000, 0},
      {"bytes past the declared length", 1, "50", 100, Exchange::Step::kAnswerReady, 0, 50},
      {"declared length of zero", 1, "0", 100, Exchange::Step::kAnswerReady, 0, 100},
      {"negative declared length", 1, "-5", 100, Exchange::Step::kAnswerReady, 0, 100},
  };
  for (const Case& c : cases) {
    settings.value.upload_enabled = c.enabled;
    const std::string head = "POST / HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                             std::string(c.content_length) + "\r\n\r\n";
    const std::string input = head + ("--b\r\n" + std::string(200, 'x')).substr(0, c.received);
    Exchange exchange(settings);
    const Exchange::Intake intake =
        exchange.TakeReceived({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
    EXPECT_EQ(intake.step, c.step) << c.label;
    EXPECT_EQ(exchange.BodyLeft(), c.left) << c.label;
    EXPECT_EQ(input.size() - intake.consumed, c.not_own) << c.label;
    EXPECT_TRUE(wyrtest::ListFolder(share.path()).empty()) << c.label;
  }
}

// The answer keeps the connection only where the client asked and where the next request's
// first byte is sure (the connection's own cases, over sockets: keep_alive_test).
TEST(Exchange, AnAnswerKeepsTheConnectionOnlyWhereTheNextRequestBeginsSurely) {
  wyrtest::TempDir share;
  share.Write("a.txt", "hello\n");
  wyrtest::FixedSettings settings;
  settings.value.shared_folder = share.path();
  struct Case {
    const char* label;
    std::string input;
    bool may_keep;  // the connection can take another request
    bool kept;
  } cases[] = {
      {"a file", "GET /a.txt HTTP/1.1\r\n\r\n", true, true},
      {"the connection's last answer", "GET /a.txt HTTP/1.1\r\n\r\n", false, false},
      {"a head cut off at its limit", "GET /" + std::string(kMaxLineLength, 'a') + " HTTP/1.1\r\n\r\n", true, false},
      {"a negative length", "GET /a.txt HTTP/1.1\r\nContent-Length: -5\r\n\r\n", true, false},
  };
  for (const Case& c : cases) {
    Exchange exchange(settings);
    wyrtest::Feed(exchange, c.input, c.input.size());
    ResponseBuffer out;
    exchange.WriteAnswer(out, c.may_keep);
    EXPECT_EQ(out.keep_alive, c.kept) << c.label;
    const std::string head(reinterpret_cast<const char*>(out.buffer.data()), static_cast<size_t>(out.out_length));
    EXPECT_EQ(head.find("Connection: keep-alive\r\n\r\n") != std::string::npos, c.kept) << c.label;
  }
}

// A request the gate refuses is answered from its head alone: none of its body is stored (nor
// asked for with "100 Continue"), and the body is counted so that the rest is drained.
TEST(Exchange, RefusedByTheGateFromItsHead) {
  if (!PasswordHashingBuiltIn()) GTEST_SKIP() << "built without the crypt library";
  wyrtest::TempDir dir;
  const std::string share = dir.MakeFolder("share");
  wyrtest::FixedSettings settings;
  settings.value.shared_folder = share;
  settings.value.upload_enabled = 1;
  settings.value.upload_folder = share;
  settings.value.gate = std::make_shared<AccessGate>(dir.Write("users", wyrtest::kPasswordFile),
                                                     AccessMode::kEverything, "the share");
  int detail = 0;
  ASSERT_EQ(settings.value.gate->Load(detail), AccessGate::Loaded::kOk);

  const std::string body = "--b\r\nContent-Disposition: form-data; name=f; filename=\"a.txt\"\r\n\r\nhello\r\n--b--\r\n";
  const auto upload = [&](const std::string& authorization) {
    return "POST / HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\nExpect: 100-continue\r\n"
           "Authorization: " + authorization + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  };
  const std::string challenge =
      "HTTP/1.0 401 Unauthorized\r\nServer: host\r\nWWW-Authenticate: Basic realm=\"the share\", charset=\"UTF-8\"\r\n\r\n";
  struct Case {
    const char* label;
    std::string head;
    size_t body_sent;  // bytes of the body that come with the head
    std::string answer;
  } cases[] = {
      {"no credentials", "GET / HTTP/1.0\r\n\r\n", 0, challenge},
      {"a wrong password", "GET / HTTP/1.0\r\nAuthorization: " + wyrtest::Basic("ann", "x") + "\r\n\r\n", 0, challenge},
      {"a user who may only read, with part of the body", upload(wyrtest::Basic("rob", wyrtest::kRobPassword)), 10,
       "HTTP/1.0 403 Forbidden\r\nServer: host\r\n\r\n"},
      {"a user who may only read, waiting to be told to go on", upload(wyrtest::Basic("rob", wyrtest::kRobPassword)),
       0, "HTTP/1.0 403 Forbidden\r\nServer: host\r\n\r\n"},
      {"no credentials, with the whole body and more", upload(""), body.size() + 3, challenge},
  };
  // Each from an address of its own: a wrong password makes its client wait.
  in6_addr client{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string input = c.head + (body + "GET").substr(0, c.body_sent);
    ++client.s6_addr[0];
    Exchange exchange(settings, &client);
    const Exchange::Intake intake = exchange.TakeReceived({reinterpret_cast<const uint8_t*>(input.data()), input.size()});
    EXPECT_EQ(intake.step, Exchange::Step::kAnswerReady);
    EXPECT_EQ(intake.interim, "");
    const bool has_body = c.head.starts_with("POST");
    const size_t body_taken = std::min(c.body_sent, has_body ? body.size() : 0);
    EXPECT_EQ(intake.consumed, c.head.size() + body_taken);
    EXPECT_EQ(exchange.BodyLeft(), has_body ? static_cast<int64_t>(body.size() - body_taken) : 0);
    EXPECT_EQ(wyrtest::WithoutDate(wyrtest::ReadAnswer(exchange)), c.answer);
    EXPECT_TRUE(wyrtest::ListFolder(share).empty());
  }
  // The user with the right stores it.
  const std::string input = upload(wyrtest::Basic("ann", wyrtest::kAnnPassword)) + body;
  ++client.s6_addr[0];
  Exchange exchange(settings, &client);
  EXPECT_EQ(wyrtest::Feed(exchange, input, input.size()), input.size());
  EXPECT_EQ(wyrtest::ReadAnswer(exchange).substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_EQ(wyrtest::ReadFile(share + "/a.txt"), "hello");
}

}  // namespace
