/*
 * Brings up a client peer on the test fixtures and polls its automata list from the calling
 * thread. Startup sets the configuration, clock, trusted root and user certificate before
 * initialise and run, and gives null when one of the checked steps fails. Both waits look at the
 * list, compare the steady clock with a deadline and sleep briefly before looking again, so their
 * limits count real time even when the peer's timers run on a manual clock.
 */
#include "support/connecting_client_peer.h"

#include "crypto/certificate.h"
#include "framework/automatalist.h"
#include "support/crypto_fixtures.h"
#include "support/framework_test_util.h"

#include <json/value.h>

#include <string>
#include <thread>

namespace zarvo {

std::shared_ptr<ClientPeer> startConnectingClientPeer(const std::vector<std::string>& keyValues,
                                                      std::shared_ptr<ManualTimerClock> timerClock)
{
    framework_test::configure(keyValues);
    const CryptoFixtures& fixtures = CryptoFixtures::get();
    auto clientPeer = ClientPeer::create("clientpeer-connect-test", nullptr, nullptr, 0);
    clientPeer->setManualTimerClock(std::move(timerClock));
    clientPeer->getRootStore().insert(Certificate::createFromFile(fixtures.rootCert, true));
    std::shared_ptr<Certificate> user =
        Certificate::createFromFileWithKey(fixtures.userCert, fixtures.userKey, CryptoFixtures::password(), true);
    if (!clientPeer->setCertificate(user))
        return nullptr;
    int reason = 0;
    if (!clientPeer->initialise(reason) || !clientPeer->run())
        return nullptr;
    return clientPeer;
}

bool awaitAutomata(ClientPeer& clientPeer, const AutomataId& id, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!clientPeer.getAutomataList()->findAutomata(id)) {
        // The deadline is tested after the look, so a limit of zero still looks once.
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

uint32_t awaitNewRace(ClientPeer& clientPeer, const std::set<uint32_t>& known, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (const Json::Value& entry : clientPeer.getAutomataList()->dumpAsJson()) {
            const std::string aid = entry["aid"].asString();
            const size_t first = aid.find(':');
            const size_t second = aid.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos)
                continue;
            // The number between the first two colons: an aid of the form x:7:y gives 7.
            const uint32_t nsi = static_cast<uint32_t>(std::stoul(aid.substr(first + 1, second - first - 1)));
            // Rebuilding the whole id and comparing its text passes only type 'n' with a last part
            // of 0. An nsi of 0 is skipped because 0 is the timeout result.
            if (AutomataId('n', nsi, 0).asString() == aid && nsi != 0 && !known.count(nsi))
                return nsi;
        }
        if (std::chrono::steady_clock::now() >= end)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace zarvo
