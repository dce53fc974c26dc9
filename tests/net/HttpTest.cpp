#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/AppState.h"
#include "app/Log.h"
#include "app/Runner.h"
#include "net/Http.h"
#include "tests/net/HttpEngineFixture.h"

namespace fk {
namespace {

using namespace httptest;
using test::HttpResource;
using test::HttpTestServer;

TEST(HttpUrl, SplitsProtocolDomainPathAndCredentials) {
  std::string p, d, path, u, pw;
  EXPECT_EQ(GetURLProtocol("HtTpS://host/x", p), 1);
  EXPECT_EQ(p, "HtTpS://");
  EXPECT_EQ(GetURLProtocol("ftp://host/x", p), 1);
  EXPECT_EQ(GetURLProtocol("gopher://host/x", p), 6);
  EXPECT_EQ(p, "");

  EXPECT_EQ(GetURLDomain("http://user:pw@example.org:8080/a/b?q=1", d), 1);
  EXPECT_EQ(d, "example.org:8080");  // the port stays part of the domain
  EXPECT_EQ(GetURLDomain("http://example.org", d), 1);
  EXPECT_EQ(d, "example.org");
  EXPECT_EQ(GetURLDomain("example.org/x", d), 6);
  EXPECT_EQ(GetURLDomain("http:///x", d), 6);
  // An "@" in the path is not a credentials separator.
  EXPECT_EQ(GetURLDomain("http://host/a@b/c", d), 1);
  EXPECT_EQ(d, "host");

  EXPECT_EQ(GetURLPath("http://host/a/b?q=1", path), 1);
  EXPECT_EQ(path, "/a/b?q=1");
  EXPECT_EQ(GetURLPath("http://host", path), 6);
  EXPECT_EQ(path, "");

  EXPECT_EQ(GetURLUserPassword("http://joe:s3cret@host/x", u, pw), 1);
  EXPECT_EQ(u + "|" + pw, "joe|s3cret");
  EXPECT_EQ(GetURLUserPassword("http://:s3cret@host/x", u, pw), 6);
  EXPECT_EQ(u + "|" + pw, "|");
  EXPECT_EQ(GetURLUserPassword("http://host/x", u, pw), 6);
}

TEST_F(HttpEngine, ParameterErrorsAreCheckedInOrderAndGiveCode2) {
  struct Case {
    std::string url;
    int dest, access;
    std::string file, log;
  } cases[] = {
      {"no-colon-here/x", DEST_FILE, 0, "f", "> -> HTTPGetFromWeb: Domain Malformed: no-colon-here/x"},
      {"gopher://h/x", DEST_FILE, 0, "f", "> -> HTTPGetFromWeb: Protocol Malformed"},
      {"http://127.0.0.1", DEST_FILE, 0, "f", "> -> HTTPGetFromWeb: URL Path Malformed"},
      {"http://h/x", DEST_FILE, 0, "", "> -> HTTPGetFromWeb: No Filename Specified"},
      {"http://h/x", 25, 0, "f", "> -> HTTPGetFromWeb: iDestination Malformed"},
      {"http://h/x", DEST_MEMORY, 3, "", "> -> HTTPGetFromWeb: ProxyAndPort Malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HTTPTransfer t = Record(c.url, c.dest);
    t.FullFileName = c.file;
    t.iAccessType = c.access;
    ends_.clear();
    EXPECT_EQ(HTTPGetFromWeb(t), WEB_PARAMETERS);
    EXPECT_EQ(t.iHTTPRetVal, WEB_PARAMETERS);
    EXPECT_TRUE(LogMirrorContains(c.log));
    EXPECT_EQ(ends_, std::vector<int>{WEB_PARAMETERS});
    TakeLogMirror();
  }
  EXPECT_EQ(starts_, 0);
}

TEST_F(HttpEngine, FileDownloadFollowsTheReadSizeRules) {
  HttpTestServer s;
  s.Add("/small.bin", HttpTestServer::Pattern(3 * MiB + 5));
  s.Add("/big.bin", HttpTestServer::Pattern(9 * MiB));

  // Up to 8 MiB the whole body is one read.
  HTTPTransfer t = Record(s.Url("/small.bin"), DEST_FILE);
  t.Referer = "http://ref.example/";
  ASSERT_EQ(HTTPGetFromWeb(t), WEB_OK);
  EXPECT_EQ(t.iSize, 3 * MiB + 5);
  EXPECT_EQ(t.iTotBytesRead, 3 * MiB + 5);
  EXPECT_EQ(progress_, std::vector<int64_t>{3 * MiB + 5});
  EXPECT_EQ(starts_, 1);
  EXPECT_EQ(ends_, std::vector<int>{WEB_OK});
  EXPECT_EQ(test::ReadFileBytes(t.FullFileName), HttpTestServer::PatternBytes(0, 3 * MiB + 5));
  EXPECT_TRUE(t.Buffer.empty());
  const auto req = s.Requests().at(0);
  EXPECT_EQ(req.Header("user-agent"), "InternetRecovery/1.0");
  EXPECT_EQ(req.Header("referer"), "http://ref.example/");
  EXPECT_EQ(req.Header("pragma"), "no-cache");
  EXPECT_TRUE(LogMirrorContains("> HTTPGetFromWeb: tHTTP\\iTotBytesRead = 3145733"));

  // Larger bodies are read 64 KiB at a time; a given size wins over both.
  progress_.clear();
  t = Record(s.Url("/big.bin"), DEST_FILE);
  ASSERT_EQ(HTTPGetFromWeb(t), WEB_OK);
  ASSERT_EQ(progress_.size(), static_cast<size_t>(9 * MiB / 65536));
  EXPECT_EQ(progress_.front(), 65536);
  progress_.clear();
  t = Record(s.Url("/small.bin"), DEST_FILE);
  t.iBufferSize = static_cast<int>(MiB);
  ASSERT_EQ(HTTPGetFromWeb(t), WEB_OK);
  EXPECT_EQ(progress_, (std::vector<int64_t>{MiB, 2 * MiB, 3 * MiB, 3 * MiB + 5}));
}

TEST_F(HttpEngine, MemoryModeAndUnknownLength) {
  HttpTestServer s;
  HttpResource r = HttpTestServer::Pattern(200000);
  r.noContentLength = true;
  s.Add("/list.plist", r);
  HTTPTransfer t = Record(s.Url("/list.plist"), DEST_MEMORY);
  t.FullFileName = "/tmp/list.plist";
  t.CallbackWorking = MyCallWorking;
  ASSERT_EQ(HTTPGetFromWeb(t), WEB_OK);
  EXPECT_EQ(t.iSize, 0);
  EXPECT_EQ(t.iTotBytesRead, 200000);
  ASSERT_EQ(t.Buffer.size(), 200000u);
  EXPECT_EQ(std::string(t.Buffer.begin(), t.Buffer.end()), HttpTestServer::PatternBytes(0, 200000));
  EXPECT_TRUE(ui_->HasStatusContaining("list.plist (64.0 KB/Unknown)"));
  EXPECT_TRUE(ui_->HasStatusContaining("(195.3 KB/Unknown)"));

  // A chunked body cut short is a failed read, not a complete body; memory mode does not resume.
  r = HttpTestServer::Pattern(300000);
  r.chunked = true;
  s.Add("/whole", r);
  r.shortBy = 1000;
  s.Add("/cut", r);
  t = Record(s.Url("/whole"), DEST_MEMORY);
  EXPECT_EQ(HTTPGetFromWeb(t), WEB_OK);
  EXPECT_EQ(t.Buffer.size(), 300000u);
  t = Record(s.Url("/cut"), DEST_MEMORY);
  EXPECT_EQ(HTTPGetFromWeb(t), WEB_READ);
  EXPECT_EQ(t.iResumeAttemptsNumber, 0);

  // A body larger than memory mode takes, announced or endless, ends the transfer.
  HttpEngineOptions o = GetHttpEngineOptions();
  o.memoryBodyMax = 250000;
  SetHttpEngineOptions(o);
  for (bool announced : {true, false}) {
    const std::string path = announced ? "/big" : "/endless";
    HttpResource big = HttpTestServer::Pattern(300000);
    big.noContentLength = !announced;
    s.Add(path, big);
    t = Record(s.Url(path), DEST_MEMORY);
    EXPECT_EQ(HTTPGetFromWeb(t), WEB_OUT_OF_MEMORY) << path;
    EXPECT_TRUE(t.Buffer.empty() || t.Buffer.size() <= 250000u) << path;
  }
}

TEST_F(HttpEngine, RedirectsAreFollowedToTheFinalAnswer) {
  HttpTestServer s;
  s.Add("/releases/latest", [] {
    HttpResource r;
    r.redirectTo = "/releases/tag/r5120";
    return r;
  }());
  s.Add("/releases/tag/r5120", HttpTestServer::Bytes("<html>Clover-5120-X64.iso.7z</html>"));
  HTTPTransfer t = Record(s.Url("/releases/latest"), DEST_MEMORY);
  t.CallbackStart = MyCallStart;
  ASSERT_EQ(HTTPGetFromWeb(t), WEB_OK);
  EXPECT_EQ(std::string(t.Buffer.begin(), t.Buffer.end()), "<html>Clover-5120-X64.iso.7z</html>");
  EXPECT_EQ(t.iSize, 35);
  EXPECT_TRUE(LogMirrorContains("> HTTP_QUERY_CONTENT_LENGTH = 35"));
  EXPECT_TRUE(LogMirrorContains("> HTTP_QUERY_STATUS_CODE = 200"));
  EXPECT_FALSE(LogMirrorContains("iStatusCode=302"));
  EXPECT_EQ(s.Requests().size(), 2u);
}

TEST_F(HttpEngine, StatusAndFileFailures) {
  HttpTestServer s;
  s.Add("/short.bin", [] {
    HttpResource r = HttpTestServer::Pattern(300000);
    r.shortBy = 1000;
    return r;
  }());
  s.Add("/ok.bin", HttpTestServer::Pattern(1000));

  HTTPTransfer t = Record(s.Url("/missing.bin"), DEST_FILE);
  EXPECT_EQ(HTTPGetFromWeb(t), WEB_HTTP_STATUS);
  EXPECT_EQ(t.iStatusCode, 404);
  EXPECT_FALSE(std::filesystem::exists(t.FullFileName));
  EXPECT_EQ(starts_, 0);
  EXPECT_EQ(HttpResultMessage(t.iHTTPRetVal, t), "HTTP status code = 404");

  // In memory mode a connection closed cleanly before the announced length fails the length check.
  t = Record(s.Url("/short.bin"), DEST_MEMORY);
  EXPECT_EQ(HTTPGetFromWeb(t), WEB_WRITE_FILE);
  EXPECT_EQ(t.iTotBytesRead, 299000);
  EXPECT_TRUE(LogMirrorContains("> HTTPGetFromWeb: Original FileSize = 300000 <> tHTTP\\iTotBytesRead = 299000"));

  t = Record(s.Url("/ok.bin"), DEST_FILE);
  t.FullFileName = dir_ / "no/such/dir/ok.bin";
  EXPECT_EQ(HTTPGetFromWeb(t), WEB_CREATE_FILE);
  EXPECT_EQ(HttpResultMessage(t.iHTTPRetVal, t), "Cannot create the file " + t.FullFileName);
}

TEST_F(HttpEngine, NoServerFailsTheFirstSendWithoutResuming) {
  int port;
  { HttpTestServer gone; port = gone.port(); }
  HTTPTransfer t = Record("http://127.0.0.1:" + std::to_string(port) + "/x.bin", DEST_FILE);
  EXPECT_EQ(HTTPGetFromWeb(t), WEB_SEND);
  EXPECT_EQ(t.iResumeAttemptsNumber, 0);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_TRUE(LogMirrorContains("> -> HTTPGetFromWeb: Send HTTP Request Error: "));
  EXPECT_TRUE(LogMirrorContains("> ---->> HTTPGetFromWeb: Check Internet Connection ! <<----"));
  EXPECT_FALSE(std::filesystem::exists(t.FullFileName));
}

TEST_F(HttpEngine, CredentialsFromTheUrlAreSentOnceAfter401) {
  HttpTestServer s;
  HttpResource r = HttpTestServer::Bytes("secret body");
  r.basicAuth = "joe:pw1";
  s.Add("/p.txt", r);
  const std::string hostPath = "127.0.0.1:" + std::to_string(s.port()) + "/p.txt";

  HTTPTransfer t = Record("http://joe:pw1@" + hostPath, DEST_MEMORY);
  ASSERT_EQ(HTTPGetFromWeb(t), WEB_OK);
  EXPECT_EQ(std::string(t.Buffer.begin(), t.Buffer.end()), "secret body");
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("authorization"), "");
  EXPECT_EQ(reqs[1].Header("authorization"), "Basic " + test::Base64("joe:pw1"));

  // Wrong credentials: one retry, then the 401 is the answer.
  t = Record("http://joe:wrong@" + hostPath, DEST_MEMORY);
  EXPECT_EQ(HTTPGetFromWeb(t), WEB_HTTP_STATUS);
  EXPECT_EQ(t.iStatusCode, 401);
  EXPECT_EQ(s.Requests().size(), 4u);

  // A resumed download keeps the credentials the server asked for.
  r = HttpTestServer::Pattern(2 * MiB);
  r.basicAuth = "joe:pw1";
  r.dropAfter = MiB;
  r.dropTimes = 1;
  s.Add("/p.bin", r);
  t = Record("http://joe:pw1@127.0.0.1:" + std::to_string(s.port()) + "/p.bin", DEST_FILE);
  ASSERT_EQ(HTTPGetFromWeb(t), WEB_OK);
  reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 7u);
  EXPECT_EQ(reqs[6].Header("range"), "bytes=1048576-2097151");
  EXPECT_EQ(reqs[6].Header("authorization"), "Basic " + test::Base64("joe:pw1"));
}


TEST_F(HttpEngine, ProxyAccess) {
  HttpTestServer origin;
  origin.Add("/dl.ini", HttpTestServer::Bytes("[DL]\r\n"));
  HttpTestServer proxy(HttpTestServer::Mode::Proxy);
  proxy.SetProxyAuth("pu:pp");
  const std::string proxyAt = "127.0.0.1:" + std::to_string(proxy.port());

  HTTPTransfer t = Record(origin.Url("/dl.ini"), DEST_MEMORY);
  t.iAccessType = 3;
  t.ProxyAndPort = proxyAt;
  t.ProxyUser = "pu";
  t.ProxyPassword = "pp";
  ASSERT_EQ(HTTPGetFromWeb(t), WEB_OK);
  EXPECT_EQ(std::string(t.Buffer.begin(), t.Buffer.end()), "[DL]\r\n");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, origin.Url("/dl.ini"));
  EXPECT_EQ(origin.Requests().size(), 1u);

  t.ProxyPassword = "bad";
  EXPECT_EQ(HTTPGetFromWeb(t), WEB_HTTP_STATUS);
  EXPECT_EQ(t.iStatusCode, 407);

  // Access type 0 takes the proxy from the environment; 1 goes direct.
  proxy.SetProxyAuth("");
  ::setenv("http_proxy", ("http://" + proxyAt).c_str(), 1);
  ::setenv("no_proxy", "", 1);
  t = Record(origin.Url("/dl.ini"), DEST_MEMORY);
  EXPECT_EQ(HTTPGetFromWeb(t), WEB_OK);
  EXPECT_EQ(proxy.Requests().size(), 3u);
  t.iAccessType = 1;
  EXPECT_EQ(HTTPGetFromWeb(t), WEB_OK);
  EXPECT_EQ(proxy.Requests().size(), 3u);
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
}

TEST_F(HttpEngine, HttpsChecksTheCertificate) {
  if (!test::HaveProgram("openssl")) GTEST_SKIP() << "openssl missing";
  const std::string d = dir_.path();
  const std::string cmd =
      "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
      " -subj '/CN=Flashkeel Test CA' && "
      "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj '/CN=127.0.0.1' && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
      "-extfile ext.cnf";
  std::string out;
  ASSERT_EQ(test::Sh(cmd, &out), 0) << out;
  HttpTestServer s(HttpTestServer::Mode::Origin, d + "/srv.pem", d + "/srv.key");
  s.Add("/secure.bin", HttpTestServer::Pattern(100000));

  HTTPTransfer t = Record(s.Url("/secure.bin"), DEST_FILE);
  EXPECT_EQ(HTTPGetFromWeb(t), WEB_SEND);  // unknown issuer
  EXPECT_FALSE(std::filesystem::exists(t.FullFileName));

  t.CAFile = d + "/ca.pem";
  ASSERT_EQ(HTTPGetFromWeb(t), WEB_OK);
  EXPECT_EQ(test::ReadFileBytes(t.FullFileName), HttpTestServer::PatternBytes(0, 100000));
}

TEST_F(HttpEngine, OneTransferAtATimeOnARecord) {
  HttpTestServer s;
  s.Add("/a.bin", HttpTestServer::Pattern(1000));
  HTTPTransfer t = Record(s.Url("/a.bin"), DEST_MEMORY);
  int inner = -1;
  t.CallbackStart = [&inner](HTTPTransfer& rec, const HttpRequestHandle&) {
    inner = HTTPGetFromWeb(rec);  // the same record, while it is in use
    return 1;
  };
  EXPECT_EQ(HTTPGetFromWeb(t), WEB_OK);
  EXPECT_EQ(inner, WEB_PARAMETERS);
  EXPECT_EQ(t.iTotBytesRead, 1000);

  // The shared record: a second user waits until the first lets go.
  std::atomic<bool> secondHad{false};
  std::thread second;
  {
    auto g = LockHTTPRecord();
    EXPECT_FALSE(TryLockHTTPRecord().has_value());
    second = std::thread([&] {
      auto g2 = LockHTTPRecord();
      secondHad = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(secondHad.load());
  }
  second.join();
  EXPECT_TRUE(secondHad.load());
}

TEST_F(HttpEngine, StandardCallbackTexts) {
  HTTPTransfer t;
  t.FullFileName = "/tmp/x/Clover.zip";
  EXPECT_EQ(MyCallWorking(t, MiB, 4 * MiB, 2), 1);
  EXPECT_EQ(ui_->Progress().back(),
            (std::pair<std::string, int>{"25% Clover.zip (1.0 MB/4.0 MB) 512.0 KB/s Remain: 6 s ", 25}));
  MyCallWorking(t, 1, 0, 5);
  EXPECT_EQ(ui_->Progress().back().first, "0% Clover.zip (1 B/Unknown) 0 B/s Remain: Unknown");

  t.iStatusCode = 404;
  t.iHTTPRetVal = 10;
  MyCallEnd(t, 10, 5, 9, 1);
  EXPECT_TRUE(LogMirrorContains(
      "> -> MyCallEnd: iRetVal = 10, iHTTPRetVal=10, iBytesReceived = 5, iSize = 9, iElapsedTime = 1 sec"));
  EXPECT_EQ(ui_->Progress().back().first, "HTTP status code = 404");
  EXPECT_EQ(pauses_, (std::vector<int>{3000, 2000}));

  EXPECT_EQ(GetInternetErrorText(kInternetErrorBase + 7, 1), "Error: Couldn't connect to server");
  ASSERT_EQ(ui_->Boxes().size(), 1u);
  EXPECT_EQ(ui_->Boxes()[0].title, "Error");
  EXPECT_EQ(GetInternetErrorText(2, 0), "Error: No such file or directory");
}

TEST_F(HttpEngine, FileLargerThan2GiB) {
  HttpTestServer s;
  const int64_t size = (2LL << 30) + 3 * MiB + 7;
  HttpResource r;
  r.size = size;
  // Zeros, with pattern bytes around the 2 GiB mark and at the end.
  r.fill = [](int64_t off, char* dst, size_t n) {
    std::memset(dst, 0, n);
    for (int64_t mark : {(2LL << 30) - 4096, (2LL << 30) + 3 * MiB}) {
      const int64_t a = std::max(off, mark), b = std::min<int64_t>(off + static_cast<int64_t>(n), mark + 8192);
      if (a < b) HttpTestServer::PatternFill(a, dst + (a - off), static_cast<size_t>(b - a));
    }
  };
  s.Add("/big.dmg", r);
  HTTPTransfer t = Record(s.Url("/big.dmg"), DEST_FILE);
  t.iBufferSize = 1 << 20;
  t.CallbackWorking = nullptr;
  ASSERT_EQ(HTTPGetFromWeb(t), WEB_OK);
  EXPECT_EQ(t.iSize, size);
  EXPECT_EQ(t.iTotBytesRead, size);
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(t.FullFileName)), size);
  std::ifstream in(t.FullFileName, std::ios::binary);
  for (int64_t mark : {(2LL << 30) - 4096, (2LL << 30) + 3 * MiB}) {
    std::string got(std::min<int64_t>(8192, size - mark), '\0');
    in.seekg(mark);
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    EXPECT_EQ(got, HttpTestServer::PatternBytes(mark, got.size()));
  }
  std::filesystem::remove(t.FullFileName);
}

}  // namespace
}  // namespace fk
