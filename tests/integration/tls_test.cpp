// HTTPS over real loopback sockets, with an OpenSSL client on another thread: every kind of
// answer the same over TLS as over plain HTTP (files small and large, a range, HEAD, 304, a
// listing of many batches, a folder's archive, a redirect, an upload) and reported the same,
// the session ended by close_notify; a plain request on the HTTPS port told where to go, its
// upload never stored; handshakes that stall closed by the head's time limit while others are
// served; TLS 1.2 and 1.3 only, ALPN http/1.1; a client that resets mid-download; and what
// wyr_set_tls takes and refuses (PEM pairs, chains, encrypted and mismatched keys, names for a
// certificate it makes).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/module_state.h"
#include "api/wyr_limits.h"
#include "api/wyr_tls.h"
#include "http/time_limits.h"
#include "platform/debug_output.h"
#include "platform/tls.h"
#include "server/wyr_server.h"
#include "tests/support/test_server.h"
#include "tests/support/tls_support.h"

namespace {

using namespace wyrtest;

// Before OpenSSL reads its configuration: one that allows every version (the system's own
// stops below TLS 1.2 already), so that the versions refused are the server's doing.
const bool g_permissive_openssl = setenv("OPENSSL_CONF", WYR_SOURCE_DIR "/tests/integration/tls_test_openssl.cnf", 1) == 0;

WYR_TLS UsePem(const std::string& certificate, const std::string& key, wyr_tls_certificate* info = nullptr) {
  wyr_tls_params params{};
  params.certificate_pem = certificate.c_str();
  params.private_key_pem = key.c_str();
  return wyr_set_tls(&params, info);
}

WYR_TLS UseSelfSigned(const std::vector<const char*>& names, wyr_tls_certificate* info = nullptr) {
  wyr_tls_params params{};
  params.self_signed_names = names.data();
  params.self_signed_count = static_cast<int32_t>(names.size());
  return wyr_set_tls(&params, info);
}

class Recorder final : public platform::DebugOutputSink {
 public:
  void ReportExchange(const platform::ExchangeReport& r) override {
    exchanges.push_back(std::string(r.request_line) + " -> " + std::string(r.status) + " " + std::to_string(r.body_bytes));
  }
  void ReportUpload(const platform::UploadReport& r) override {
    uploads.push_back(std::string(r.file_name) + " " + std::to_string(r.bytes) + " " + std::string(r.failure));
  }
  std::vector<std::string> exchanges;
  std::vector<std::string> uploads;
};

const std::string kBoundary = "----WyrTlsBoundary7q";

std::string Upload(const std::string& name, const std::string& content) {
  const std::string body = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"filetoupload\"; filename=\"" +
                           name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
                           kBoundary + "--\r\n";
  return "POST /f2.htm HTTP/1.0\r\nHost: share.test\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answer with its Date header's value blanked, which differs between any two answers.
std::string WithoutDate(std::string raw) {
  const size_t start = raw.find("\r\nDate: ");
  if (start == std::string::npos) return raw;
  const size_t value = start + 8;
  return raw.replace(value, raw.find('\r', value) - value, "-");
}

// The head of an answer with "http://" replaced by "https://"; the body too when it is text.
std::string OverHttps(std::string raw) {
  const size_t head_end = raw.find("\r\n\r\n");
  const bool text = raw.substr(0, head_end).find("Content-type: text/") != std::string::npos;
  const size_t end = text ? raw.size() : head_end;
  for (size_t at = raw.find("http://"); at != std::string::npos && at < end; at = raw.find("http://", at + 8)) {
    raw.insert(at + 4, "s");
  }
  return raw;
}

// Every test serves HTTPS with a certificate made for "localhost" unless it says otherwise;
// the module's TLS setting is plain HTTP again afterwards.
class TlsTest : public ::testing::Test {
 protected:
  TlsTest() : share(dir.MakeFolder("share")), in(dir.MakeFolder("share/in")) {
    dir.Write("share/a.txt", "hello\n");
    big = RandomBytes(3 * 1024 * 1024 + 7, 26);
    dir.Write("share/big.bin", big);
    for (int i = 0; i < 3000; ++i) dir.Write("share/many/entry-" + std::to_string(i) + ".txt", "");
  }
  ~TlsTest() override {
    server.reset();
    wyr_set_tls(nullptr, nullptr);
    for (WYR_LIMIT limit : {WYR_LIMIT_HEAD_MS, WYR_LIMIT_BODY_MS, WYR_LIMIT_SEND_MS}) wyr_set_limit(limit, kHeadTimeLimitMs);
  }

  // A server started now, speaking TLS as the module is set.
  void Start() {
    server.reset();
    server = std::make_unique<TestServer>(share);
    server->EnableUpload(in);
  }
  void StartTls() {
    ASSERT_EQ(UseSelfSigned({"localhost", "127.0.0.1"}, &served), WYR_TLS_OK);
    Start();
  }

  TlsAnswer Tls(const std::string& request, const ClientOptions& options = {}) {
    TlsAnswer answer;
    server->RunClient([&] { answer = TlsExchange(server->port(), request, options); });
    return answer;
  }

  TempDir dir;
  std::string share;
  std::string in;
  std::string big;
  wyr_tls_certificate served{};
  std::unique_ptr<TestServer> server;
};

// Each kind of answer has the same bytes over TLS as over plain HTTP (but for the scheme the
// server writes into URLs), the access log the same lines, and every TLS answer ends with the
// server's close_notify.
TEST_F(TlsTest, AnswersAndReportsAreTheSameAsOverPlainHttp) {
  const std::string since = "If-Modified-Since: Sat, 01 Jan 2100 00:00:00 GMT\r\n";
  const std::vector<std::string> requests = {
      "GET /a.txt HTTP/1.0\r\n\r\n",
      "GET /big.bin HTTP/1.0\r\n\r\n",  // through the buffer: the kernel does not encrypt here
      "GET /big.bin HTTP/1.0\r\nRange: bytes=1000000-2999999\r\n\r\n",
      "HEAD /big.bin HTTP/1.0\r\n\r\n",
      "GET /a.txt HTTP/1.0\r\n" + since + "\r\n",
      "GET /many/ HTTP/1.0\r\n\r\n",  // a listing of many batches
      "GET /many/.zip HTTP/1.0\r\n\r\n",  // the folder's archive
      "GET /many HTTP/1.0\r\nHost: share.test\r\n\r\n",  // the redirect to the folder's URL
      "GET /missing HTTP/1.0\r\n\r\n",
      Upload("up.bin", RandomBytes(700 * 1024, 27)),
  };
  Recorder tls_log, plain_log;
  std::vector<std::string> over_tls, over_plain;
  platform::InstallDebugOutput(&tls_log, platform::kReportExchanges | platform::kReportUploads);
  StartTls();
  for (const std::string& request : requests) {
    const TlsAnswer answer = Tls(request);
    EXPECT_TRUE(answer.close_notify) << request;
    over_tls.push_back(WithoutDate(answer.raw));
  }
  EXPECT_TRUE(server->PumpUntil([&] { return tls_log.exchanges.size() == requests.size(); }));
  const std::string uploaded = ReadFile(in + "/up.bin");
  platform::InstallDebugOutput(&plain_log, platform::kReportExchanges | platform::kReportUploads);
  wyr_set_tls(nullptr, nullptr);
  Start();
  for (const std::string& request : requests) over_plain.push_back(WithoutDate(server->Exchange(request)));
  EXPECT_TRUE(server->PumpUntil([&] { return plain_log.exchanges.size() == requests.size(); }));
  platform::InstallDebugOutput(nullptr, 0);

  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].substr(0, requests[i].find('\r')));
    // The redirect and the listing's heading name the folder with the scheme they came by.
    const std::string expected = OverHttps(over_plain[i]);
    EXPECT_EQ(over_tls[i].size(), expected.size());
    EXPECT_TRUE(over_tls[i] == expected) << over_tls[i].substr(0, 600);
  }
  EXPECT_EQ(ParseResponse(over_tls[1]).body.size(), big.size());
  EXPECT_NE(over_tls[7].find("\r\nLocation: https://share.test/many/\r\n"), std::string::npos) << over_tls[7];
  EXPECT_EQ(uploaded, ReadFile(in + "/up.bin"));
  EXPECT_EQ(uploaded.size(), 700u * 1024);
  // Each reported with the body bytes its client got (the listing's heading is a byte longer).
  ASSERT_EQ(tls_log.exchanges.size(), requests.size());
  ASSERT_EQ(plain_log.exchanges.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const Response tls = ParseResponse(over_tls[i]), plain = ParseResponse(over_plain[i]);
    const std::string line = requests[i].substr(0, requests[i].find('\r')) + " -> " + tls.status_line.substr(9) + " ";
    EXPECT_EQ(tls_log.exchanges[i], line + std::to_string(tls.body.size()));
    EXPECT_EQ(plain_log.exchanges[i], line + std::to_string(plain.body.size()));
  }
  EXPECT_EQ(tls_log.uploads, plain_log.uploads);
}

// Requests sent back to back on one TLS session are answered in order on it, each framed by
// its length (a large file too, which goes through the buffer), until one asks to close.
TEST_F(TlsTest, AKeptSessionAnswersPipelinedRequestsInOrder) {
  StartTls();
  const TlsAnswer answer = Tls("GET /a.txt HTTP/1.1\r\n\r\nGET /big.bin HTTP/1.1\r\n\r\n"
                               "HEAD /a.txt HTTP/1.1\r\n\r\nGET /a.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.close_notify);
  const struct {
    std::string body;
    bool kept;
  } expected[] = {{"hello\n", true}, {big, true}, {"", true}, {"hello\n", false}};
  size_t at = 0;
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const size_t head_end = answer.raw.find("\r\n\r\n", at);
    ASSERT_NE(head_end, std::string::npos);
    const Response r = ParseResponse(answer.raw.substr(at, head_end + 4 - at));
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.Header("Connection"), expected[i].kept ? "keep-alive" : "");
    const size_t length = i == 2 ? 0 : std::stoul(r.Header("Content-length"));
    EXPECT_TRUE(answer.raw.compare(head_end + 4, length, expected[i].body) == 0);
    at = head_end + 4 + length;
  }
  EXPECT_EQ(at, answer.raw.size());
}

// A request for http:// that reaches the HTTPS port gets a page naming the https:// address,
// whole (also behind a large body, which is drained and never stored), and the port goes on
// serving TLS.
TEST_F(TlsTest, PlainRequestOnTheHttpsPortIsToldWhereToGo) {
  StartTls();
  const std::string page_start = "<html><h1>This server speaks HTTPS only</h1><p>\n<p>Its address starts with "
                                 "https://, not http://: ";
  struct Case {
    std::string request;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"GET /a.txt HTTP/1.1\r\nHost: laptop.local:8443\r\n\r\n", "https://laptop.local:8443/a.txt"},
      {"GET /x%3Cy HTTP/1.0\r\n\r\n", "https://" + g_server->host_name + ":" + std::to_string(server->port()) + "/x&lt;y"},
      {Upload("never.bin", RandomBytes(2 * 1024 * 1024, 28)), "https://share.test/f2.htm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    const Response r = server->Get(c.request);
    EXPECT_EQ(r.status_line, "HTTP/1.0 400 Bad Request");
    EXPECT_EQ(r.Header("Content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, page_start + "<a href=\"" + c.url + "\">" + c.url + "</a>\r\n");
  }
  EXPECT_TRUE(ListFolder(in).empty());
  const TlsAnswer after = Tls("GET /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(ParseResponse(after.raw).body, "hello\n");
}

// Handshakes that stop (nothing sent, half a ClientHello, a finished handshake and no
// request) are closed by the head's time limit, and meanwhile hold nothing but themselves:
// another client is served at once.
TEST_F(TlsTest, StalledHandshakesAreClosedByTheHeadLimitWhileOthersAreServed) {
  StartTls();
  ASSERT_TRUE(wyr_set_limit(WYR_LIMIT_HEAD_MS, 1500));
  const int baseline = CountOpenDescriptors();
  const uint64_t timed_out = g_server->timed_out;
  const int silent = ConnectTo(server->port());
  const int half_hello = ConnectTo(server->port());
  // A record header that announces 512 bytes of a ClientHello, and only the start of it.
  ASSERT_TRUE(SendAll(half_hello, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
  std::atomic<bool> handshake_done{false};
  std::atomic<bool> release{false};
  bool ended_by_server = false;
  std::thread no_request([&] {
    auto context = ClientContext({});
    const int fd = ConnectTo(server->port());
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
    SSL_set_fd(ssl.get(), fd);
    handshake_done = SSL_connect(ssl.get()) == 1;
    char byte;
    size_t got = 0;
    // The server's tickets come first; then its close.
    ended_by_server = SSL_read_ex(ssl.get(), &byte, 1, &got) != 1;
    ERR_clear_error();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    close(fd);
  });
  EXPECT_TRUE(server->PumpUntil([&] { return handshake_done.load(); }, 5000));
  const TlsAnswer other = Tls("GET /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(ParseResponse(other.raw).body, "hello\n");
  EXPECT_EQ(g_server->timed_out, timed_out) << "served before the stalled ones were closed";
  EXPECT_TRUE(server->PumpUntil([&] { return g_server->timed_out == timed_out + 3; }, 5000));
  release = true;
  no_request.join();
  EXPECT_TRUE(ended_by_server);
  for (int fd : {silent, half_hello}) {
    char byte;
    EXPECT_EQ(Receive(fd, &byte, 1), 0) << "closed by the server";
    close(fd);
  }
  EXPECT_TRUE(server->PumpUntil([&] { return CountOpenDescriptors() == baseline; }, 5000))
      << CountOpenDescriptors() << " open, " << baseline << " before";
}

// Versions below TLS 1.2 are refused in the handshake; ALPN settles on http/1.1, and a client
// that offers only other protocols goes on without it.
TEST_F(TlsTest, OnlyTls12And13AndAlpnHttp11) {
  ASSERT_TRUE(g_permissive_openssl);
  StartTls();
  struct Case {
    const char* label;
    ClientOptions options;
    bool handshake;
    std::string version;
    std::string alpn;
  };
  const std::vector<Case> cases = {
      {"TLS 1.1", {TLS1_1_VERSION, TLS1_1_VERSION, {}}, false, "", ""},
      {"TLS 1.2", {TLS1_2_VERSION, TLS1_2_VERSION, {}}, true, "TLSv1.2", ""},
      {"TLS 1.3", {TLS1_3_VERSION, TLS1_3_VERSION, {}}, true, "TLSv1.3", ""},
      {"h2 or http/1.1", {TLS1_2_VERSION, TLS1_3_VERSION, {"h2", "http/1.1"}}, true, "TLSv1.3", "http/1.1"},
      {"h2 only", {TLS1_2_VERSION, TLS1_3_VERSION, {"h2"}}, true, "TLSv1.3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const TlsAnswer answer = Tls("GET /a.txt HTTP/1.0\r\n\r\n", c.options);
    EXPECT_EQ(answer.handshake, c.handshake);
    EXPECT_EQ(answer.version, c.version);
    EXPECT_EQ(answer.alpn, c.alpn);
    if (c.handshake) {
      EXPECT_EQ(ParseResponse(answer.raw).body, "hello\n");
    }
  }
}

// A client that resets while its download goes through TLS ends its own connection only: the
// write into the gone peer raises no SIGPIPE (it would end this process) and the next client
// is served.
TEST_F(TlsTest, ClientThatResetsMidDownloadEndsOnlyItsConnection) {
  dir.Write("share/large.bin", RandomBytes(32 * 1024 * 1024, 29));
  StartTls();
  const int baseline = CountOpenDescriptors();
  for (int i = 0; i < 3; ++i) {
    server->RunClient([&] {
      auto context = ClientContext({});
      const int fd = ConnectTo(server->port(), 64 * 1024);
      std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
      SSL_set_fd(ssl.get(), fd);
      if (SSL_connect(ssl.get()) != 1) return;
      const std::string request = "GET /large.bin HTTP/1.0\r\n\r\n";
      size_t put = 0;
      SSL_write_ex(ssl.get(), request.data(), request.size(), &put);
      char chunk[16384];
      size_t got = 0;
      for (size_t total = 0; total < 1024 * 1024 && SSL_read_ex(ssl.get(), chunk, sizeof chunk, &got) == 1;) total += got;
      ERR_clear_error();
      CloseWithReset(fd);
    });
  }
  EXPECT_TRUE(server->PumpUntil([&] { return CountOpenDescriptors() == baseline; }, 10000));
  EXPECT_EQ(ParseResponse(Tls("GET /a.txt HTTP/1.0\r\n\r\n").raw).body, "hello\n");
}

// What wyr_set_tls takes: a PEM pair (a combined file given as both too), a chain after the
// certificate; and what it refuses, changing nothing. The fingerprint it gives is that of the
// certificate served.
TEST_F(TlsTest, CertificatesAndKeysTakenAndRefused) {
  const Key ca_key = NewKey(), leaf_key = NewKey(), other_key = NewKey();
  const Certificate ca = MakeCertificate("Test CA", ca_key.get(), nullptr, nullptr, true);
  const Certificate leaf = MakeCertificate("localhost", leaf_key.get(), ca.get(), ca_key.get(), false);
  const std::string leaf_pem = Pem(leaf.get());
  const std::string key_pem = KeyPem(leaf_key.get());
  const std::array<uint8_t, 32> leaf_fingerprint = Fingerprint(leaf.get());
  struct Case {
    const char* label;
    std::string certificate;
    std::string key;
    WYR_TLS result;
    int chain_length;
  };
  const std::vector<Case> cases = {
      {"pair", leaf_pem, key_pem, WYR_TLS_OK, 1},
      {"certificate and chain", leaf_pem + Pem(ca.get()), key_pem, WYR_TLS_OK, 2},
      {"one file holding both", key_pem + leaf_pem, key_pem + leaf_pem, WYR_TLS_OK, 1},
      {"no certificate", key_pem, key_pem, WYR_TLS_BAD_CERTIFICATE, 0},
      {"damaged certificate", leaf_pem.substr(0, 200) + "\n-----END CERTIFICATE-----\n", key_pem,
       WYR_TLS_BAD_CERTIFICATE, 0},
      {"no key", leaf_pem, "not a key\n", WYR_TLS_BAD_KEY, 0},
      {"encrypted key", leaf_pem, KeyPem(leaf_key.get(), "secret"), WYR_TLS_KEY_ENCRYPTED, 0},
      {"another key", leaf_pem, KeyPem(other_key.get()), WYR_TLS_KEY_MISMATCH, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A setting that works before each: one refused leaves it as it was.
    ASSERT_EQ(UseSelfSigned({"localhost"}, &served), WYR_TLS_OK);
    wyr_tls_certificate info{};
    EXPECT_EQ(UsePem(c.certificate, c.key, &info), c.result);
    Start();
    const TlsAnswer answer = Tls("GET /a.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ParseResponse(answer.raw).body, "hello\n");
    if (c.result == WYR_TLS_OK) {
      EXPECT_EQ(answer.fingerprint, leaf_fingerprint);
      EXPECT_EQ(std::string(info.sha256_fingerprint), Hex(leaf_fingerprint));
      EXPECT_EQ(answer.chain_length, c.chain_length);
    } else {
      EXPECT_EQ(Hex(answer.fingerprint), served.sha256_fingerprint) << "the setting before stays";
    }
  }
  // Null: plain HTTP again, for servers started from now on.
  EXPECT_EQ(wyr_set_tls(nullptr, nullptr), WYR_TLS_OK);
  Start();
  EXPECT_EQ(server->Get("GET /a.txt HTTP/1.0\r\n\r\n").body, "hello\n");
}

// A certificate made for names holds each of them as the entry clients check (DNS names and
// IP addresses, "[::1]" written as a URL writes it), and texts that are neither are refused.
TEST_F(TlsTest, CertificateMadeForNamesHoldsEachOfThem) {
  ASSERT_EQ(UseSelfSigned({"laptop.local", "192.0.2.7", "[::1]", "localhost", "laptop.local"}, &served), WYR_TLS_OK);
  Start();
  const TlsAnswer answer = Tls("GET /a.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Hex(answer.fingerprint), served.sha256_fingerprint);
  BIO* bio = BIO_new_mem_buf(answer.certificate_pem.data(), static_cast<int>(answer.certificate_pem.size()));
  Certificate certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(X509_check_host(certificate.get(), "laptop.local", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(certificate.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(certificate.get(), "other.local", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ip_asc(certificate.get(), "192.0.2.7", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(certificate.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(certificate.get(), "192.0.2.8", 0), 0);
  // Its own issuer, and good for a year from about now.
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(certificate.get()), X509_get_subject_name(certificate.get())), 0);
  EXPECT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(certificate.get())), 1);
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(certificate.get()), nullptr), -1);
  time_t in_300_days = time(nullptr) + 300 * 24 * 3600;
  EXPECT_EQ(X509_cmp_time(X509_get0_notAfter(certificate.get()), &in_300_days), 1);

  for (const std::vector<const char*>& names :
       {std::vector<const char*>{"bad name"}, std::vector<const char*>{"a,DNS:evil"}, std::vector<const char*>{}}) {
    EXPECT_EQ(UseSelfSigned(names), WYR_TLS_BAD_NAME);
  }
}

}  // namespace
