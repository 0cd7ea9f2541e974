/*
 * Runs a small HTTPS server as a python3 child and talks with it through files in one directory.
 * start makes the CA, writes the server's program and an empty script file, and launches the
 * child. Later script calls rewrite script.txt, which the server reads anew for each request, so a
 * new answer needs no restart. In the other direction the server appends a line per request to
 * requests.txt, and requests() turns these lines back into fields.
 */
#include "support/scripted_portal.h"

#include "base/environment.h"
#include "support/test_util.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace zarvo_test {

namespace {

// Paths and bodies cross the file boundary in hex, behind a "-" so that an
// empty one still makes a field: every byte exactly, no quoting.
std::string toHex(const std::string& bytes)
{
    // The bytes "AB" become "-4142", and an empty string becomes "-" alone.
    static const char digits[] = "0123456789abcdef";
    std::string hex = "-";
    for (unsigned char byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0f]);
    }
    return hex;
}

std::string fromHex(const std::string& hex)
{
    std::string bytes;
    // Starts behind the "-" and takes two digits at a time: "-4142" is read at 1 and 3. An empty
    // string or a lone "-" gives no bytes, and an odd last digit is dropped.
    for (size_t i = 1; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

} // namespace

bool ScriptedPortal::start(uint16_t port)
{
    const std::string python = zarvo::ExternalPeer::findProgram("python3");
    if (python.empty()) {
        startFailure_ = "the scripted portal needs python3, which is not installed";
        return false;
    }
    if (!ca_.create(dir_.path())) {
        startFailure_ = "the scripted portal's CA could not be made (is openssl installed?)";
        return false;
    }
    writeServer();
    // The server opens this file without checking for it, so it has to exist before the first
    // request, even with nothing scripted.
    zarvo::writeFile(dir_.file("script.txt"), "");
    port_ = port ? port : zarvo::ExternalPeer::freeLoopbackPort(zarvo::ExternalPeer::Protocol::tcp);
    // The arguments after portal.py must keep the order in which the server unpacks sys.argv[1:7]:
    // port, home directory, certificate, key, CA certificate, CA key.
    if (!server_.start({python, dir_.file("portal.py"), std::to_string(port_), dir_.path(), ca_.serverCertFile(),
                        ca_.serverKeyFile(), ca_.caFile(), ca_.caKeyFile()},
                       dir_.file("portal.out"), zarvo::ExternalPeer::Protocol::tcp, port_)) {
        startFailure_ = "the scripted portal did not come up; its output: " + zarvo::readFile(dir_.file("portal.out"));
        return false;
    }
    startFailure_.clear();
    return true;
}

std::string ScriptedPortal::host() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

void ScriptedPortal::trustIn(const std::string& dataDir) const
{
    zarvo::writeFile(dataDir + "/roots/cacert.pem", zarvo::readFile(ca_.caFile()));
}

void ScriptedPortal::trustSignedProfilesIn(const std::string& dataDir) const
{
    zarvo::writeFile(dataDir + "/roots/scripted-portal-ca.crt", zarvo::readFile(ca_.caFile()));
}

void ScriptedPortal::beginTest(const std::string& dataDir)
{
    zarvo::Environment::accessInstance()->setZarvoUserDataDir(dataDir);
    trustIn(dataDir);
    // Drops the recorded requests only. Answers scripted by an earlier test stay in force until
    // their path is scripted again.
    clearRequests();
}

void ScriptedPortal::script(const std::string& path, int httpStatus, const std::string& body)
{
    // Lines are only added: scripting "/a" with 200 and "x", then with 500 and an empty body,
    // leaves "-2f61 200 -78" and "-2f61 500 -", and the server answers 500.
    scripts_ += toHex(path) + " " + std::to_string(httpStatus) + " " + toHex(body) + "\n";
    // The server takes the last line of a path; written whole before the
    // next request, which the test makes after this returns.
    zarvo::writeFile(dir_.file("script.txt"), scripts_);
}

std::vector<ScriptedPortal::Request> ScriptedPortal::requests() const
{
    std::vector<Request> requests;
    std::istringstream lines(zarvo::readFile(dir_.file("requests.txt")));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string path, contentType, userAgent, body;
        // Splits at white space. Without the leading "-" an empty Content-Type would vanish, and
        // the user agent would be read in its place.
        fields >> path >> contentType >> userAgent >> body;
        requests.push_back({fromHex(path), fromHex(contentType), fromHex(userAgent), fromHex(body)});
    }
    return requests;
}

void ScriptedPortal::clearRequests()
{
    // The server opens the file for appending at each request and so creates it again. A file that
    // does not exist yet is no error here.
    std::remove(dir_.file("requests.txt").c_str());
}

void ScriptedPortal::writeServer() const
{
    // The request is recorded before the answer goes out, so a client that has its answer finds
    // its request in requests(). The path is compared whole, query included: a script for "/a"
    // does not answer "/a?b=1". latin-1 maps each byte to one character and back, which keeps
    // paths and headers exact. "{CERT}" is replaced before Content-Length is computed, because the
    // certificate changes the body's length. HTTPServer serves one connection at a time, so lines
    // in requests.txt do not mix.
    zarvo::writeFile(
        dir_.file("portal.py"),
        "import http.server, os, random, ssl, subprocess, sys, urllib.parse\n"
        "port, home, cert, key, ca, cakey = sys.argv[1:7]\n"
        "def hexed(data): return '-' + data.hex()\n"
        "def scripted(path):\n"
        "    answer = (404, b'')\n"
        "    with open(os.path.join(home, 'script.txt')) as f:\n"
        "        for line in f:\n"
        "            p, status, body = line.split()\n"
        "            if bytes.fromhex(p[1:]) == path: answer = (int(status), bytes.fromhex(body[1:]))\n"
        "    return answer\n"
        "def sign(form):\n"
        "    csr = urllib.parse.parse_qs(form.decode('latin-1'), keep_blank_values=True).get('csr', [''])[0]\n"
        "    signed = subprocess.run(['openssl', 'x509', '-req', '-CA', ca, '-CAkey', cakey, '-days', '2',\n"
        "                             '-sha256', '-set_serial', str(random.randrange(1, 2 ** 62))],\n"
        "                            input=csr.encode('latin-1'), capture_output=True)\n"
        "    return signed.stdout\n"
        "class Portal(http.server.BaseHTTPRequestHandler):\n"
        "    def do_GET(self): self.answer(b'')\n"
        "    def do_POST(self): self.answer(self.rfile.read(int(self.headers.get('Content-Length', 0))))\n"
        "    def answer(self, form):\n"
        "        path = self.path.encode('latin-1')\n"
        "        fields = [path, self.headers.get('Content-Type', '').encode('latin-1'),\n"
        "                  self.headers.get('User-Agent', '').encode('latin-1'), form]\n"
        "        with open(os.path.join(home, 'requests.txt'), 'a') as f:\n"
        "            f.write(' '.join(hexed(x) for x in fields) + '\\n')\n"
        "        status, body = scripted(path)\n"
        "        if b'{CERT}' in body: body = body.replace(b'{CERT}', sign(form))\n"
        "        self.send_response(status)\n"
        "        self.send_header('Content-Type', 'text/plain')\n"
        "        self.send_header('Content-Length', str(len(body)))\n"
        "        self.end_headers()\n"
        "        self.wfile.write(body)\n"
        "    def log_message(self, *args): pass\n"
        "server = http.server.HTTPServer(('127.0.0.1', int(port)), Portal)\n"
        "context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "context.load_cert_chain(cert, key)\n"
        "server.socket = context.wrap_socket(server.socket, server_side=True)\n"
        "server.serve_forever()\n");
}

} // namespace zarvo_test
