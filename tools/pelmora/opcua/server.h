// pelmora opcua serve's OPC UA server: a watch list as variables of an
// address space, read from the devices when a client reads or a monitored
// item samples, on one address, until Ctrl+C or its duration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "opcua/users.h"
#include "serve/formats.h"
#include "serve/watch_list.h"

namespace pelmora::tool {

struct OpcuaSettings {
    ListenAddress listen;
    bool allowWrite = false;        // for the users below, over encrypted channels
    std::vector<UserRecord> users;  // who may log in
    std::string pki;                // the PKI folder
    std::uint64_t interval = 10;    // the fastest sampling, milliseconds
    bool insecure = true;           // the None endpoint, for anonymous reading
    std::uint64_t duration = 0;     // milliseconds; 0: until Ctrl+C
};

// The limits the server sets, also written in the guide (docs/opcua.md).
struct OpcuaLimits {
    static constexpr unsigned kSecureChannels = 40;
    static constexpr unsigned kSessions = 30;
    static constexpr unsigned kSessionTimeoutMs = 120000;
    static constexpr unsigned kSubscriptions = 100;
    static constexpr unsigned kSubscriptionsPerSession = 10;
    static constexpr unsigned kMonitoredItems = 20000;
    static constexpr unsigned kMonitoredItemsPerSubscription = 2000;
    static constexpr unsigned kPublishRequestsPerSession = 10;
    static constexpr unsigned kNodesPerRequest = 2000;
    static constexpr unsigned kChunkBytes = 65535;
    static constexpr unsigned kMessageBytes = 2 * 1024 * 1024;
    static constexpr unsigned kChunksPerMessage = 64;
    static constexpr unsigned kQueueSize = 100;
};

// Binds the address (Failure when it cannot), prints the endpoint URL,
// then serves. Binds the provider itself, and keeps trying every second
// while it cannot: the values read BadNoCommunication until then.
void ServeOpcua(const std::vector<WatchEntry> &list, const OpcuaSettings &settings);

}  // namespace pelmora::tool
