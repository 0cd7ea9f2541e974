/*
 * Runs an embedded Python script as a separate process, so that the C++ side talks to a websocket
 * implementation other than its own. start() writes the script into the object's directory, picks
 * a loopback port and launches it as a server. That server appends a line to a record file as each
 * connection ends, and closes() reads the file back, so the file is the one channel from the
 * script to the test. runClient() uses the same script the other way round, as a client that the
 * caller waits for.
 */
#include "support/websocket_peer.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace zarvo {

namespace {

// Arguments are positional: mode, port, record file, then key=value options; in client mode the
// third one holds the URL instead. A gateway answer copies 36 bytes of the request after the kind
// and flags, which makes a body of 38, a payload of 42 and a total of 66 bytes. "badlen" therefore
// sends 67 bytes under a header that says 66, and "wrongid" keeps the first 16 copied bytes and
// zeroes the other 20. The close is noted after wait_closed(), because the code and reason are not
// known earlier.
const char* const peerScript = R"PY(
import asyncio, sys, websockets

mode, port, record = sys.argv[1], int(sys.argv[2]), sys.argv[3]
opts = dict(a.split('=', 1) for a in sys.argv[4:])

def note(ws):
    with open(record, 'a') as f:
        f.write('%s %s\n' % (ws.close_code, ws.close_reason))

async def echo(ws):
    async for m in ws:
        data = m if isinstance(m, bytes) else m.encode()
        if data.startswith(b'TEXT:'):
            await ws.send(data[5:].decode())
        elif data.startswith(b'CLOSE:'):
            await ws.close(int(data[6:]), 'bye')
        elif data.startswith(b'FLOOD:'):
            n, size = map(int, data[6:].split(b':'))
            for i in range(n):
                await ws.send(i.to_bytes(4, 'big') + bytes(size - 4))
        else:
            await ws.send(m)

def answer(req):
    kind = int(opts.get('kind', '1'))
    flags = int(opts.get('flags', '1'))
    ident = req[30:66]
    if opts.get('answer') == 'wrongid':
        ident = ident[:16] + bytes(20)
    body = bytes([kind, flags]) + ident
    payload = bytes([0x32, 0]) + (len(body) + 4).to_bytes(2, 'big') + body
    total = 24 + len(payload)
    pkt = req[0:8] + bytes([23, 2, 0, 0x80, 0, 0]) + total.to_bytes(2, 'big') + req[16:24] + payload
    if opts.get('answer') == 'big':
        return bytes(65557)
    if opts.get('answer') == 'badlen':
        return pkt + b'\0'
    return pkt

async def gateway(ws):
    req = await ws.recv()
    if opts.get('answer') == 'silence':
        await ws.wait_closed()
        return
    await ws.send(answer(req))
    async for m in ws:
        await ws.send(m)

async def serve(ws, path=None):
    try:
        await (echo(ws) if mode == 'echo' else gateway(ws))
    except websockets.ConnectionClosed:
        pass
    finally:
        await ws.wait_closed()
        note(ws)

async def client(url):
    count, size = int(opts['count']), int(opts['size'])
    async with websockets.connect(url, max_size=None) as ws:
        for i in range(count):
            await ws.send(i.to_bytes(4, 'big') + bytes(max(size, 4) - 4))
            await asyncio.sleep(int(opts['interval']) / 1000)
        await asyncio.sleep(int(opts['hold']) / 1000)
        await ws.close(1000, 'ok')

async def main():
    if mode == 'client':
        await client(sys.argv[3])
        return
    async with websockets.serve(serve, '127.0.0.1', port, max_size=None, close_timeout=1):
        await asyncio.Future()

asyncio.run(main())
)PY";

} // namespace

std::string WebsocketPeer::python()
{
    // The probe starts an interpreter, so its result is kept in a static and later calls cost
    // nothing.
    static const std::string found = [] {
        const std::string path = "/usr/bin/python3";
        if (access(path.c_str(), X_OK) != 0)
            return std::string();
        // The import decides: an interpreter without the module gives a non-zero status and counts
        // as no Python.
        return std::system((path + " -c 'import websockets' >/dev/null 2>&1").c_str()) == 0 ? path : std::string();
    }();
    return found;
}

std::string WebsocketPeer::script(const ConfigurationTestDir& dir)
{
    const std::string path = dir.file("ws_peer.py");
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before a process gets its path.
    std::ofstream(path) << peerScript;
    return path;
}

bool WebsocketPeer::start(const std::string& mode, const std::map<std::string, std::string>& options)
{
    if (python().empty())
        return false;
    // The same port goes to the script as an argument and to process_.start().
    port_ = ExternalPeer::freeLoopbackPort(ExternalPeer::Protocol::tcp);
    // The order must match the sys.argv indexes in the script; options come last as key=value.
    std::vector<std::string> argv = {python(), script(dir_), mode, std::to_string(port_), dir_.file("closes")};
    for (const auto& option : options)
        argv.push_back(option.first + "=" + option.second);
    return process_.start(argv, dir_.file("peer.log"), ExternalPeer::Protocol::tcp, port_);
}

std::vector<std::string> WebsocketPeer::closes() const
{
    std::vector<std::string> lines;
    // Before the first connection has ended there is no record file; the open then fails and the
    // result is an empty list.
    std::ifstream in(dir_.file("closes"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

int WebsocketPeer::runClient(const std::string& url, int count, int size, int intervalMs, int holdMs)
{
    ConfigurationTestDir dir;
    std::ostringstream command;
    // The port is a dummy 0, which the script still converts to a number before it looks at the
    // mode. Client mode reads its four options without defaults, so they are all passed.
    command << python() << " " << script(dir) << " client 0 " << url << " count=" << count << " size=" << size
            << " interval=" << intervalMs << " hold=" << holdMs << " >" << dir.file("client.log") << " 2>&1";
    return std::system(command.str().c_str());
}

} // namespace zarvo
