// Who may do what in pelmora opcua serve: anonymous sessions browse, read
// and subscribe; the users of the users file log in over encrypted
// channels and, with --allow-write, write the list's variables. Passwords
// are checked on a worker thread of their own, never on the thread that
// serves the network: the answer to a log-in is held until the check is
// done. A client (its certificate, or its address without one) that
// failed waits longer before each further check, and the log says how
// many log-ins were refused rather than one line each. A subscription moves
// to another session only of the same user over a channel with the same
// client certificate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <open62541.h>

#include "opcua/users.h"

namespace pelmora::tool {

struct LoginLimits {
    // Checks waiting or running at once, of all clients; a client has one.
    static constexpr unsigned kPending = 16;
    // After a client's first failure, its next check waits this long, then
    // twice as long after each further failure, up to the cap (below the
    // time a client waits for an answer, so that it gets one).
    static constexpr unsigned kFirstDelayMs = 500;
    static constexpr unsigned kMaxDelayMs = 8000;
    // A client's failures are forgotten this long after its last one.
    static constexpr unsigned kForgetMs = 10 * 60 * 1000;
    // Clients whose failures are remembered, the oldest forgotten first.
    static constexpr unsigned kClients = 1024;
    // At most one line of refused log-ins per this long, with a count.
    static constexpr unsigned kLogEveryMs = 10000;
};

class AccessControl {
public:
    AccessControl(const std::vector<UserRecord> &users, bool allowWrite);
    ~AccessControl();
    AccessControl(const AccessControl &) = delete;
    AccessControl &operator=(const AccessControl &) = delete;

    // The stack's activateSession. *context is the session's context: none
    // for anonymous sessions, a user's otherwise.
    UA_StatusCode Activate(UA_Server *server, const UA_EndpointDescription *endpoint,
                           const UA_ByteString *certificate, const UA_NodeId *sessionId,
                           const UA_ExtensionObject *token, void **context);
    void Close(void *context);

    // On the server's thread, often while Busy: answers the log-ins whose
    // check is done, hands the worker those whose wait is over.
    void Poll(UA_Server *server);
    bool Busy() const { return !pendingClients_.empty(); }
    // On the server's thread, every second: writes the count of refused
    // log-ins when it is due, forgets old failures.
    void Tidy();

    bool MayTransfer(const UA_NodeId *oldSession, void *oldContext, const UA_NodeId *newSession,
                     void *newContext) const;
    bool MayWrite(void *context) const { return allowWrite_ && context != nullptr; }

private:
    using Clock = std::chrono::steady_clock;

    struct SessionUser {
        const UserRecord *user;
        std::string client;  // "cert:THUMBPRINT"
    };
    struct Check {
        std::string session;  // its key
        UA_NodeId sessionId;
        std::string client;
        std::string name;
        std::string password;
        const UserRecord *record;  // nullptr: an unknown name
        Clock::time_point notBefore;
    };
    struct Verdict {
        bool ok = false;
        const UserRecord *user = nullptr;
        std::string client;
        std::string name;
    };
    struct Failures {
        unsigned count = 0;
        Clock::time_point last;
    };

    void Work();
    Clock::duration DelayFor(const std::string &client) const;
    void Refused(const std::string &name, const std::string &client, const char *why);
    void Succeeded(const std::string &client);
    static void Forget(Check &check);

    std::vector<UserRecord> users_;
    UserRecord unknown_;  // as dear to check as the dearest user
    bool allowWrite_;

    // The server thread's own.
    std::deque<Check> waiting_;                 // until their time comes
    std::set<std::string> pendingClients_;      // with a check waiting, running or done
    std::set<std::string> pendingSessions_;     // the same checks' sessions
    std::map<std::string, Verdict> verdicts_;   // by session, to answer
    std::map<std::string, Failures> failures_;  // by client
    Clock::time_point logWindow_{};
    unsigned logLines_ = 0;
    unsigned logSuppressed_ = 0;
    std::set<std::string> logNames_;

    // Shared with the worker.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Check> ready_;
    std::vector<std::pair<Check, Verdict>> done_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace pelmora::tool
