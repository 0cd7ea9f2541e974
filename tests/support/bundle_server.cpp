/*
 * Writes a configuration for nginx or lighttpd into a private directory and starts the program on
 * a loopback port. Served files go below www in that directory, and the access log lies beside it.
 * start() comes first, because it chooses the port that url() builds on. requests() sends a marker
 * request of its own and polls the log until that marker is the last line, which shows that the
 * earlier requests have been written too.
 */
#include "support/bundle_server.h"

#include "util/http_client/sync_http_client.h"

#include <boost/filesystem.hpp>

#include <utime.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace zarvo_test {

namespace {

// requests() drops every log line that contains this text, so a path under test must not contain
// it.
const std::string markerPath = "/__zarvo_test_marker_";

// A file that does not exist yet gives an empty list, so requests() simply polls again.
std::vector<std::string> readLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

bool BundleServer::start(uint16_t port, Program program)
{
    const std::string path = zarvo::ExternalPeer::findProgram(program == Program::nginx ? "nginx" : "lighttpd");
    if (path.empty())
        return false;
    boost::filesystem::create_directories(dir_.file("www"));
    // Has to be set before the configuration is written, since both writers put port_ into their
    // file.
    port_ = port ? port : zarvo::ExternalPeer::freeLoopbackPort(zarvo::ExternalPeer::Protocol::tcp);
    const std::vector<std::string> argv =
        program == Program::nginx ? writeNginxConfiguration(path) : writeLighttpdConfiguration(path);
    return server_.start(argv, dir_.file("server.out"), zarvo::ExternalPeer::Protocol::tcp, port_);
}

std::vector<std::string> BundleServer::writeLighttpdConfiguration(const std::string& program) const
{
    // A pipe, because lighttpd buffers a file access log for seconds.
    std::ofstream(dir_.file("lighttpd.conf"))
        << "server.document-root = \"" << dir_.file("www") << "\"\n"
        << "server.bind = \"127.0.0.1\"\n"
        << "server.port = " << port_ << "\n"
        << "server.modules = (\"mod_accesslog\", \"mod_setenv\")\n"
        << "server.errorlog = \"" << dir_.file("lighttpd.err") << "\"\n"
        << "accesslog.filename = \"|/bin/cat >> " << dir_.file("access.log") << "\"\n"
        << "accesslog.format = \"%r %s\"\n"
        // A server that sends no time, for what is served below "/notime/".
        << "$HTTP[\"url\"] =~ \"^/notime/\" { setenv.set-response-header = (\"Last-Modified\" => \"\") }\n"
        // Tests replace served files within a second.
        << "server.stat-cache-engine = \"disable\"\n"
        // Without a MIME type table lighttpd sends no Last-Modified.
        << "mimetype.assign = (\".zip\" => \"application/zip\", \"\" => \"application/octet-stream\")\n";
    // -D keeps lighttpd in the foreground, so the process started is the server itself and not a
    // parent that exits at once.
    return {program, "-D", "-f", dir_.file("lighttpd.conf")};
}

std::vector<std::string> BundleServer::writeNginxConfiguration(const std::string& program) const
{
    // In the foreground; every path its own, or nginx reaches for the
    // system's log and temporary directories. Workers as root read the
    // private directory; nginx writes its access log line by line.
    const std::string temp = dir_.file("nginx-temp");
    boost::filesystem::create_directories(temp);
    std::ofstream(dir_.file("nginx.conf"))
        << "daemon off; user root; worker_processes 1;\n"
        << "pid " << dir_.file("nginx.pid") << "; error_log " << dir_.file("nginx.err") << ";\n"
        << "events { worker_connections 64; }\n"
        << "http {\n"
        << "  types { application/zip zip; } default_type application/octet-stream;\n"
        << "  client_body_temp_path " << temp << "/body; proxy_temp_path " << temp << "/proxy;\n"
        << "  fastcgi_temp_path " << temp << "/fastcgi; uwsgi_temp_path " << temp << "/uwsgi;\n"
        << "  scgi_temp_path " << temp << "/scgi;\n"
        << "  log_format line '$request $status';\n"
        << "  server { listen 127.0.0.1:" << port_ << "; root " << dir_.file("www") << ";\n"
        << "           access_log " << dir_.file("access.log") << " line; }\n"
        << "}\n";
    // -e names the error log on the command line as well, because nginx opens its built-in one
    // before it has read the configuration.
    return {program, "-e", dir_.file("nginx.err"), "-p", dir_.path(), "-c", dir_.file("nginx.conf")};
}

std::string BundleServer::url(const std::string& path) const
{
    return "http://127.0.0.1" + (port_ == 80 ? std::string() : ":" + std::to_string(port_)) + path;
}

void BundleServer::serve(const std::string& path, const std::string& content, time_t modified)
{
    const std::string file = servedPath(path);
    boost::filesystem::create_directories(boost::filesystem::path(file).parent_path());
    // The temporary stream is closed at the end of this statement. The time is set only after
    // that, because a later write would replace it with the current time.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    utimbuf times{modified, modified};
    utime(file.c_str(), &times);
}

void BundleServer::serveFile(const std::string& path, const std::string& sourceFile, time_t modified)
{
    std::ifstream in(sourceFile, std::ios::binary);
    serve(path, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), modified);
}

std::vector<std::string> BundleServer::requests()
{
    // The counter makes each marker new, so the line left by an earlier call can't end the wait
    // too early.
    const std::string marker = markerPath + std::to_string(++markers_);
    zarvo::HttpRequest request;
    request.url = url(marker);
    request.method = "GET";
    // The result is not looked at: the marker is there for the line it leaves in the log, which a
    // 404 leaves as well.
    zarvo::SyncHttpClient::httpRequest(request);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<std::string> lines;
    while (std::chrono::steady_clock::now() < deadline) {
        lines = readLines(dir_.file("access.log"));
        // The space ends the path: marker 1 is not found in "GET /__zarvo_test_marker_12 HTTP/1.1
        // 404". If the deadline passes first, the lines read last are used as they are.
        if (!lines.empty() && lines.back().find(marker + " ") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::string> requests;
    // Leaves out the markers of this call and of earlier ones, so that only the test's own
    // requests are counted.
    for (const std::string& line : lines)
        if (line.find(markerPath) == std::string::npos)
            requests.push_back(line);
    return requests;
}

} // namespace zarvo_test
