// lighttpd or nginx serving driver and skin bundles from a directory of its
// own on a loopback port, with every request line in an unbuffered access
// log, so a test can count the downloads and read the exact URLs asked for.
// It sends Last-Modified from the served files' times (lighttpd: except below
// "/notime/") and 404 for missing files.
#pragma once

#include "support/configuration_test_dir.h"
#include "support/startup_external_peer.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace zarvo_test {

class BundleServer
{
public:
    enum class Program { lighttpd, nginx };

    // Port 0: a free loopback port. False when the program is not installed
    // or did not come up.
    bool start(uint16_t port = 0, Program program = Program::lighttpd);

    // Without a port when it is the default one (80).
    std::string url(const std::string& path) const;
    // Writes a served file (below the document root) with the given time.
    void serve(const std::string& path, const std::string& content, time_t modified);
    void serveFile(const std::string& path, const std::string& sourceFile, time_t modified);
    std::string servedPath(const std::string& path) const { return dir_.file("www" + path); }

    // The request lines ("GET /b.zip?x=1 HTTP/1.1") and statuses served so far,
    // complete up to now: waits until a marker request shows in the log.
    std::vector<std::string> requests();
    uint16_t port() const { return port_; }

private:
    std::vector<std::string> writeLighttpdConfiguration(const std::string& program) const;
    std::vector<std::string> writeNginxConfiguration(const std::string& program) const;

    zarvo::ConfigurationTestDir dir_;
    zarvo::ExternalPeer server_;
    uint16_t port_ = 0;
    int markers_ = 0;
};

} // namespace zarvo_test
