// A running client peer for connect tests: it acts for the test user
// (CryptoFixtures), trusts the test root, and starts after the given
// configuration keys are set. Connect tests drive it, or a race of it,
// directly; the helpers here wait for what happens on its worker threads.
#pragma once

#include "app/clientpeer/clientpeer.h"
#include "framework/automataid.h"
#include "framework/manualtimerclock.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace zarvo {

// With a manual clock, the client peer's timers run on it instead of the steady clock.
std::shared_ptr<ClientPeer> startConnectingClientPeer(const std::vector<std::string>& keyValues,
                                                      std::shared_ptr<ManualTimerClock> timerClock = nullptr);

// True once the client peer's automata list holds the id, false after the limit.
bool awaitAutomata(ClientPeer& clientPeer, const AutomataId& id,
                   std::chrono::milliseconds limit = std::chrono::seconds(5));

// The NSI client part of a race registered in the client peer that is not
// among `known`; 0 when none came within the limit.
uint32_t awaitNewRace(ClientPeer& clientPeer, const std::set<uint32_t>& known = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(5));

} // namespace zarvo
