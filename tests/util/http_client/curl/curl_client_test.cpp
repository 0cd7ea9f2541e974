/*
 * Runs the HTTP client against two real TLS servers on the loopback interface, lighttpd for static
 * files and redirects and a python script that echoes requests or sends bodies of a chosen size.
 * The suite starts both servers once, and each test then points the user data directory at its own
 * directory and installs the test CA there as the root bundle. Requests go through
 * SyncHttpClient::httpRequest, which gives an empty optional when the transfer fails and a
 * response for any HTTP status. The reason for a failure is read from the captured log, so tests
 * clear the log before they look for a new message.
 */
#include "util/http_client/curl/curl_client.h"

#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "support/configuration_test_dir.h"
#include "support/log_capture.h"
#include "support/startup_external_peer.h"
#include "support/test_certificate_authority.h"
#include "support/test_util.h"
#include "util/http_client/sync_http_client.h"

ZARVO_LOG_MODULE(APP_TEST);

namespace zarvo {
namespace {

constexpr time_t helloModified = 1600000000; // 2020-09-13, set on the served file

// A test CA with a server certificate for localhost and 127.0.0.1, lighttpd
// serving static files, a 404 and redirects, and a small python server that
// echoes method, headers and body. One set for the whole suite.
class TlsPeers
{
public:
    // The order matters: the certificates, the www directory and the ports must exist before the
    // configuration that names them is written, and both scripts before the servers start. Returns
    // false if a program is missing or a step fails; the echo server is not started when lighttpd
    // did not come up.
    bool start()
    {
        const std::string lighttpd = ExternalPeer::findProgram("lighttpd");
        // Prefers the system interpreter at its fixed path and searches for python3 only if that
        // one is not executable.
        const std::string python = access("/usr/bin/python3", X_OK) == 0
                                       ? "/usr/bin/python3"
                                       : ExternalPeer::findProgram("python3");
        if (lighttpd.empty() || python.empty() || dir_.path().empty() || !ca_.create(dir_.path()))
            return false;
        writeContent();
        staticPort_ = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
        echoPort_ = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
        writeLighttpdConfig();
        writeEchoServer();
        return lighttpd_.start({lighttpd, "-D", "-f", dir_.file("lighttpd.conf")},
                               dir_.file("lighttpd.out"), ExternalPeer::Protocol::tcp, staticPort_) &&
               echo_.start({python, dir_.file("echo.py"), std::to_string(echoPort_),
                            ca_.serverCertFile(), ca_.serverKeyFile()},
                           dir_.file("echo.out"), ExternalPeer::Protocol::tcp, echoPort_);
    }

    std::string staticUrl(const std::string& path) const
    {
        // Static files are addressed by IP and the echo server by the name localhost, so the host
        // check of the certificate is tried with both kinds of name.
        return "https://127.0.0.1:" + std::to_string(staticPort_) + path;
    }
    std::string echoUrl() const { return "https://localhost:" + std::to_string(echoPort_) + "/echo"; }
    // A body of `size` bytes delimited by Content-Length ("length"), by chunks
    // ("chunked") or by the end of the connection ("close").
    std::string bodyUrl(const std::string& kind, int64_t size) const
    {
        return "https://localhost:" + std::to_string(echoPort_) + "/body/" + kind + "/" + std::to_string(size);
    }
    std::string caFile() const { return ca_.caFile(); }
    std::string servedFile(const std::string& name) const { return dir_.file("www/" + name); }

private:
    void writeContent()
    {
        // Must come first, since the streams below do not create directories and would fail
        // without a message.
        runCommand("mkdir -p '" + dir_.file("www") + "'");
        std::ofstream(servedFile("hello.json")) << "{\"ok\":true}\n";
        // Sets access and modification time. The stream above is a temporary that is closed at the
        // end of its statement, so no later write moves the time again. The tests expect this
        // value back as fileTime.
        utimbuf times{helloModified, helloModified};
        utime(servedFile("hello.json").c_str(), &times);
        // A repeatable pattern with all kinds of bytes, NUL and line feed included: i = 1 gives
        // 7919 >> 3 = 989, whose low byte is 0xDD. At 300000 bytes the file is much larger than
        // what curl hands to a write callback at once, so the body arrives in many pieces.
        std::string big;
        for (uint32_t i = 0; i < 300000; ++i)
            big.push_back(static_cast<char>((i * 7919u) >> 3));
        std::ofstream(servedFile("big.bin"), std::ios::binary) << big;
    }

    void writeLighttpdConfig()
    {
        // Only www is served; the configuration and the logs lie one level above it. The two
        // redirects lead to a file the client may fetch and to a file URL it has to refuse.
        std::ofstream(dir_.file("lighttpd.conf"))
            << "server.document-root = \"" << dir_.file("www") << "\"\n"
            << "server.bind = \"127.0.0.1\"\n"
            << "server.port = " << staticPort_ << "\n"
            << "server.modules = (\"mod_openssl\", \"mod_redirect\")\n"
            << "server.errorlog = \"" << dir_.file("lighttpd.err") << "\"\n"
            << "ssl.engine = \"enable\"\n"
            << "ssl.pemfile = \"" << ca_.serverCertFile() << "\"\n"
            << "ssl.privkey = \"" << ca_.serverKeyFile() << "\"\n"
            << "mimetype.assign = (\".json\" => \"application/json\", \".bin\" => "
               "\"application/octet-stream\")\n"
            << "url.redirect = (\"^/redirect$\" => \"/hello.json\", \"^/tofile$\" => "
               "\"file:///etc/hostname\")\n";
    }

    void writeEchoServer()
    {
        // An echo reply has the method on its first line, one "Name: value" line per header, a
        // blank line and then the request body, so tests can search for whole header lines and
        // take the body from the end. A sized body repeats the bytes 0 to 250: for 100000 the
        // script builds 399 rounds and cuts them to length. Chunks hold up to 4096 bytes and need
        // HTTP/1.1. The server handles one connection at a time, so the chunked reply also asks
        // for the connection to be closed.
        std::ofstream(dir_.file("echo.py"))
            << "import http.server, ssl, sys\n"
               "class Echo(http.server.BaseHTTPRequestHandler):\n"
               "    def do_GET(self):\n"
               "        if self.path.startswith('/body/'): return self.body()\n"
               "        self.reply(b'')\n"
               "    def do_POST(self):\n"
               "        self.reply(self.rfile.read(int(self.headers.get('Content-Length', 0))))\n"
               "    def reply(self, body):\n"
               "        lines = [self.command] + ['%s: %s' % kv for kv in self.headers.items()]\n"
               "        out = ('\\n'.join(lines) + '\\n\\n').encode('latin-1') + body\n"
               "        self.send_response(200)\n"
               "        self.send_header('Content-Type', 'text/plain')\n"
               "        self.send_header('Content-Length', str(len(out)))\n"
               "        self.end_headers()\n"
               "        self.wfile.write(out)\n"
               "    # /body/<length|chunked|close>/<size>: a body of size bytes, delimited so\n"
               "    def body(self):\n"
               "        kind, size = self.path.split('/')[2:4]\n"
               "        data = (bytes(range(251)) * (int(size) // 251 + 1))[:int(size)]\n"
               "        if kind == 'chunked': self.protocol_version = 'HTTP/1.1'\n"
               "        self.send_response(200)\n"
               "        self.send_header('Content-Type', 'application/octet-stream')\n"
               "        if kind == 'length': self.send_header('Content-Length', str(len(data)))\n"
               "        if kind == 'chunked':\n"
               "            self.send_header('Transfer-Encoding', 'chunked')\n"
               "            self.send_header('Connection', 'close')\n"
               "        self.end_headers()\n"
               "        if kind != 'chunked': self.wfile.write(data)\n"
               "        for at in range(0, len(data), 4096) if kind == 'chunked' else []:\n"
               "            piece = data[at:at + 4096]\n"
               "            self.wfile.write(b'%x\\r\\n' % len(piece) + piece + b'\\r\\n')\n"
               "        if kind == 'chunked': self.wfile.write(b'0\\r\\n\\r\\n')\n"
               "        if kind == 'close':\n"
               "            # the end of the body is the end of TLS: say so, not a bare EOF\n"
               "            try: self.connection.unwrap()\n"
               "            except OSError: pass\n"
               "    def log_message(self, *args): pass\n"
               "server = http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), Echo)\n"
               "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
               "context.load_cert_chain(sys.argv[2], sys.argv[3])\n"
               "server.socket = context.wrap_socket(server.socket, server_side=True)\n"
               "server.serve_forever()\n";
    }

    // Members are destroyed in reverse order, so both server objects go before the directory that
    // holds their files.
    ConfigurationTestDir dir_;
    zarvo_test::TestCertificateAuthority ca_;
    ExternalPeer lighttpd_;
    ExternalPeer echo_;
    uint16_t staticPort_ = 0;
    uint16_t echoPort_ = 0;
};

// Takes `limit` bytes, then fails like a full disk.
class FullDiskBuffer : public std::streambuf
{
public:
    explicit FullDiskBuffer(size_t limit) : limit_(limit) {}
    // Holds what was accepted so far. It does not grow past limit_, which keeps the subtraction in
    // xsputn from wrapping around.
    std::string taken;

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        const size_t room = limit_ - taken.size();
        const size_t n = std::min(room, static_cast<size_t>(count));
        taken.append(data, n);
        // A count below the requested one makes the ostream set its badbit, which is how the
        // writer can notice the full disk. With 10 bytes of room and 16 offered, 10 are kept and
        // 10 is returned.
        return static_cast<std::streamsize>(n);
    }
    // Called for single characters, since the buffer has no put area of its own. Returning eof
    // reports the failure to the stream.
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()) || taken.size() == limit_)
            return traits_type::eof();
        taken.push_back(traits_type::to_char_type(c));
        return c;
    }

private:
    size_t limit_;
};

class CurlClientTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Static, so that the directory object lives on after this function returns, while the
        // configuration read from it is in use.
        static ConfigurationTestDir configDir;
        Configuration::instance->readConfigFile(configDir.path(), true, "");
        peers_ = new TlsPeers;
        // A failed start is only remembered here; SetUp then skips the tests one by one with a
        // message.
        peersUp_ = peers_->start();
    }

    static void TearDownTestSuite()
    {
        // Destroys the server objects as well; the suite owns them through this plain pointer.
        delete peers_;
        peers_ = nullptr;
    }

    void SetUp() override
    {
        // Skipping leaves SetUp at once and the test body does not run, but TearDown still does,
        // so resetting the data directory there has to work without the lines below.
        if (!peersUp_)
            GTEST_SKIP() << "lighttpd (with lighttpd-mod-openssl) or python3 is not installed "
                            "(scripts/install-deps.sh installs them), or they did not start";
        Environment::accessInstance()->setZarvoUserDataDir(dataDir_.path());
        // Puts the test CA where the client looks for its root certificates. Without it,
        // verification of both servers would fail, as the test with the missing bundle shows.
        runCommand("mkdir -p '" + dataDir_.file("roots") + "' && cp '" + peers_->caFile() + "' '" +
                   bundlePath() + "'");
    }

    void TearDown() override { Environment::accessInstance()->setZarvoUserDataDir(""); }

    std::string bundlePath() const { return dataDir_.file("roots/cacert.pem"); }

    // A plain GET that the tests then adjust.
    static HttpRequest get(const std::string& url)
    {
        HttpRequest request;
        request.url = url;
        request.method = "GET";
        request.timeoutMs = 20000; // bounds every test transfer
        return request;
    }

    static TlsPeers* peers_;
    static bool peersUp_;
    ConfigurationTestDir dataDir_;
    LogCapture capture_;
};

TlsPeers* CurlClientTest::peers_ = nullptr;
bool CurlClientTest::peersUp_ = false;

TEST_F(CurlClientTest, VerifiedGetReturnsStatusTypeBodyAndFileTime)
{
    const std::optional<HttpResponse> response =
        SyncHttpClient::httpRequest(get(peers_->staticUrl("/hello.json")));
    ASSERT_TRUE(response) << ::testing::PrintToString(capture_.lines());
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->contentType, "application/json");
    EXPECT_EQ(response->body, "{\"ok\":true}\n");
    // The time comes from the server's Last-Modified header, which lighttpd derives from the
    // file's modification time.
    EXPECT_EQ(response->fileTime, std::optional<int64_t>(helloModified));
}

TEST_F(CurlClientTest, ErrorStatusesAndRedirectsAreResults)
{
    // A 404 is still a completed transfer, so the optional holds a response, with the body of the
    // error page.
    std::optional<HttpResponse> response =
        SyncHttpClient::httpRequest(get(peers_->staticUrl("/missing.txt")));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(response->contentType, "text/html");
    EXPECT_NE(response->body.find("404"), std::string::npos);

    response = SyncHttpClient::httpRequest(get(peers_->staticUrl("/redirect")));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200) << "the final response counts";
    EXPECT_EQ(response->contentType, "application/json");
    EXPECT_EQ(response->body, "{\"ok\":true}\n");
}

TEST_F(CurlClientTest, BodyDecidesTheMethodAndHeadersGoInKeyOrder)
{
    HttpRequest request = get(peers_->echoUrl());
    // The method is set against the body on purpose: POST without a body here, GET with one
    // further down. What the server saw shows that the body decides.
    request.method = "POST";
    std::optional<HttpResponse> response = SyncHttpClient::httpRequest(request);
    ASSERT_TRUE(response) << ::testing::PrintToString(capture_.lines());
    EXPECT_EQ(response->body.substr(0, 4), "GET\n") << "an empty body makes a GET";
    // A missing time is reported as a present value of -1, not as an empty optional.
    EXPECT_EQ(response->fileTime, std::optional<int64_t>(-1)) << "the echo sends no time";
    EXPECT_NE(response->body.find("\nUser-Agent: Zarvo " +
                                  Environment::accessInstance()->getPlatformDisplayName()),
              std::string::npos)
        << response->body;

    request.method = "GET";
    // Length 8 keeps the NUL at index 6 and the x after it. Code that measured the body as a C
    // string would send only 6 bytes.
    request.body = std::string("a=1&b=\0x", 8);
    // Given as B before A, while the echo must show A first.
    request.headers = {{"B", "2"}, {"A", "1"}};
    request.setContentType("application/x-www-form-urlencoded");
    response = SyncHttpClient::httpRequest(request);
    ASSERT_TRUE(response);
    const std::string& echoed = response->body;
    EXPECT_EQ(echoed.substr(0, 5), "POST\n") << "a body makes a POST";
    EXPECT_LT(echoed.find("\nA: 1\n"), echoed.find("\nB: 2\n")) << echoed;
    EXPECT_NE(echoed.find("\nContent-Type: application/x-www-form-urlencoded\n"), std::string::npos);
    // The body is the last part of the echo, so its final 8 bytes are compared, the NUL included.
    EXPECT_EQ(echoed.substr(echoed.size() - 8), request.body) << "every byte of the body is sent";
}

TEST_F(CurlClientTest, OutputStreamReceivesTheWholeBody)
{
    HttpRequest request = get(peers_->staticUrl("/big.bin"));
    // The test keeps its own shared pointer to the stream, so it can read the content after the
    // request.
    auto stream = std::make_shared<std::ostringstream>();
    request.outputStream = stream;
    const std::optional<HttpResponse> response = SyncHttpClient::httpRequest(request);
    ASSERT_TRUE(response);
    // With an output stream the bytes go there only, and the body in the response stays empty.
    EXPECT_TRUE(response->body.empty());
    EXPECT_EQ(stream->str(), readFile(peers_->servedFile("big.bin")));
    EXPECT_EQ(response->contentType, "application/octet-stream");
}

TEST_F(CurlClientTest, SinkThatGoesBadFailsTheTransfer)
{
    HttpRequest request = get(peers_->staticUrl("/big.bin"));
    // The limit of 100000 falls inside the 300000 byte file, so the sink fails in the middle of
    // the transfer after several good writes.
    FullDiskBuffer disk(100000);
    request.outputStream = std::make_shared<std::ostream>(&disk);
    EXPECT_FALSE(SyncHttpClient::httpRequest(request));
    // 23 is curl's write error, raised when the callback takes fewer bytes than it was given.
    EXPECT_TRUE(capture_.contains("Curl returned error 23 when handling request: "));
    // The piece that hit the limit was still stored in part, up to the last byte that fitted.
    EXPECT_EQ(disk.taken.size(), 100000u);

    // Without a stream the callback takes 0 of the 1 byte offered, which curl also treats as a
    // write error.
    EXPECT_EQ(CurlClient::writer(const_cast<char*>("x"), 1, 1, nullptr), 0u);
}

// The bytes that the echo server sends as a body of `size` bytes.
std::string servedBody(int64_t size)
{
    std::string body;
    // Must follow the same rule as the echo script: byte 250 is 250 and byte 251 starts again at
    // 0. Since 4096 % 251 is 80, neighbouring chunks start at different values, and a lost or
    // swapped chunk changes the result.
    for (int64_t i = 0; i < size; ++i)
        body.push_back(static_cast<char>(i % 251));
    return body;
}

TEST_F(CurlClientTest, MaxFileSizeBoundsEveryKindOfBody)
{
    const int64_t size = 100000;
    // Only "length" announces the size in advance. For the other two the client learns it while
    // the bytes arrive, so the limit has to be enforced during the transfer as well.
    for (const char* kind : {"length", "chunked", "close"}) {
        HttpRequest request = get(peers_->bodyUrl(kind, size));
        // The limit is inclusive: a body of exactly maxFileSize bytes is accepted.
        request.maxFileSize = size;
        std::optional<HttpResponse> response = SyncHttpClient::httpRequest(request);
        ASSERT_TRUE(response) << kind << ": a body at the limit is taken; "
                              << ::testing::PrintToString(capture_.lines());
        EXPECT_EQ(response->body, servedBody(size)) << kind;

        request.maxFileSize = 1000;
        // Drops the lines of the first request, so that the message found below belongs to this
        // one.
        capture_.clear();
        response = SyncHttpClient::httpRequest(request);
        EXPECT_FALSE(response) << kind << ": " << (response ? response->body.size() : 0) << " bytes came back";
        EXPECT_TRUE(capture_.contains("Response body exceeds the size limit of 1000 bytes: " + request.url))
            << kind << ": " << ::testing::PrintToString(capture_.lines());
    }
}

// A peer cannot make a collected body grow without bound; a caller that
// streams the body decides for itself.
TEST_F(CurlClientTest, CollectedBodiesHaveADefaultBound)
{
    // One byte above the default limit, sent in chunks so that no header gives the size away
    // beforehand.
    const int64_t size = CurlClient::defaultMaxCollectedBody + 1;
    HttpRequest request = get(peers_->bodyUrl("chunked", size));
    EXPECT_FALSE(SyncHttpClient::httpRequest(request));

    auto stream = std::make_shared<std::ostringstream>();
    // The same request with a stream now succeeds, which shows that the default applies to
    // collected bodies only.
    request.outputStream = stream;
    ASSERT_TRUE(SyncHttpClient::httpRequest(request)) << ::testing::PrintToString(capture_.lines());
    EXPECT_EQ(static_cast<int64_t>(stream->str().size()), size);
}

TEST_F(CurlClientTest, MissingBundleIsReinstalledAndDoesNotTrustTheTestCa)
{
    // An ASSERT, because the test means nothing unless SetUp had installed a bundle and it is now
    // gone.
    ASSERT_EQ(std::remove(bundlePath().c_str()), 0);
    capture_.clear();
    EXPECT_FALSE(SyncHttpClient::httpRequest(get(peers_->staticUrl("/hello.json"))))
        << "the built-in bundle does not hold the test CA";
    // Read only after the request, since it is the request that puts the bundle back.
    const std::string reinstalled = readFile(bundlePath());
    EXPECT_NE(reinstalled.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    // 60 is curl's code for a server certificate that cannot be verified. The request therefore
    // got as far as the TLS handshake and did not stop at the missing file.
    EXPECT_TRUE(capture_.contains("Curl returned error 60 when handling request: " +
                                  peers_->staticUrl("/hello.json") + " error: "));
}

// The first two rows have to be refused with the client's own message, the other two by curl.
// Error 1 means an unsupported protocol, and the last row shows that the restriction also covers
// the target of a redirect.
TEST_F(CurlClientTest, UnsafeRequestsAreRefused)
{
    struct Row
    {
        const char* what;
        HttpRequest request;
        const char* logged;
    } rows[] = {
        {"line feed in a value", get(peers_->echoUrl()), "Refusing request with a line break"},
        {"carriage return in a key", get(peers_->echoUrl()), "Refusing request with a line break"},
        {"file URL", get("file:///etc/hostname"), "Curl returned error 1 "},
        {"redirect to a file URL", get(peers_->staticUrl("/tofile")), "Curl returned error 1 "},
    };
    // Sent as it stands, this value would end the X-Note line and add "Injected: 1" as a header of
    // its own. The next row puts the break into the key instead, so both halves have to be
    // checked.
    rows[0].request.headers = {{"X-Note", "a\nInjected: 1"}};
    rows[1].request.headers = {{"X\r-Note", "a"}};
    for (const Row& row : rows) {
        // Two pairs of rows expect the same text, so a line left over from the row before could
        // hide a missing message.
        capture_.clear();
        EXPECT_FALSE(SyncHttpClient::httpRequest(row.request)) << row.what;
        EXPECT_TRUE(capture_.contains(row.logged))
            << row.what << ": " << ::testing::PrintToString(capture_.lines());
    }
}

} // namespace
} // namespace zarvo
