// Every function pelmora opcua serve gives the OPC UA stack to call, in one
// place: each hands the call to the part of the server it belongs to.
#pragma once

#include <functional>

#include <open62541.h>

namespace pelmora::tool {

class AccessControl;
class AddressSpace;
class CertificateStore;
class SessionLimits;

struct ServerParts {
    AddressSpace *space = nullptr;
    AccessControl *access = nullptr;
    CertificateStore *certificates = nullptr;
    SessionLimits *sessions = nullptr;
    std::function<void()> everySecond;  // the provider's binding, tried again
};

// The stack's access control, trust list and application URI check, and
// the check of each new session, as the parts' (one server a process).
void SetCallbacks(UA_ServerConfig *config, ServerParts *parts);

// The address space's nodes, read and written through the parts, and the
// timed work: the sweep of sessions, the log's counts, everySecond (the
// answers to held log-ins have a timer of their own while there are any).
void AddNodesAndTimers(UA_Server *server);

}  // namespace pelmora::tool
