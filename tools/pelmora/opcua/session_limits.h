// pelmora opcua serve's sessions: one client (its certificate, or its
// address without one) holds at most a share of them, and sessions nobody
// can use any more are closed within seconds rather than at the end of
// their timeout: those never activated whose channel has closed, anonymous
// ones whose channel has closed (anybody may open another), and those not
// activated some seconds after they were made.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include <open62541.h>

namespace pelmora::tool {

struct SessionRules {
    static constexpr unsigned kPerClient = 15;            // of OpcuaLimits::kSessions
    static constexpr unsigned kAnonymousGraceMs = 5000;   // after its channel closed
    static constexpr unsigned kActivationWaitMs = 30000;  // from its creation
    static constexpr unsigned kLogEveryMs = 60000;        // refusals of the share
};

class SessionLimits {
public:
    // Before the stack makes a session for 'client': Good, or
    // BadTooManySessions when the client holds its share.
    UA_StatusCode Admit(UA_Server *server, const char *client);
    // A session the stack made for 'client'. A session counts for the
    // client on its channel, or without one for the last client it had, so
    // that sessions left behind by dropped connections stay in their
    // maker's share until the sweep closes them.
    void Made(const UA_NodeId *sessionId, const char *client);

    // Every second on the server's thread: closes the sessions above.
    void Sweep(UA_Server *server);

private:
    using Clock = std::chrono::steady_clock;
    struct Seen {
        Clock::time_point first;     // when the sweep first saw it
        Clock::time_point detached;  // when it first saw it without a channel
        bool wasDetached = false;
    };
    std::map<std::string, Seen> seen_;
    std::map<std::string, std::string> owners_;  // by session: its last client
    Clock::time_point lastLog_{};
    unsigned unlogged_ = 0;
};

}  // namespace pelmora::tool
