/*
 * Keeps a client to its share of the server's sessions and closes sessions left without use. Admit
 * counts a client's sessions before a new one is made, Made records whom a new session belongs to,
 * and Sweep closes stale sessions and rebuilds both maps from the ones it saw. Admit and Sweep
 * both read owners_, which names the last client of a session whose channel is gone, so dropped
 * connections still count for their client.
 */
#include "opcua/session_limits.h"

#include <cstring>
#include <vector>

#include "opcua/server.h"
#include "opcua/stack.h"
#include "opcua/ua.h"
#include "output.h"

namespace pelmora::tool {

UA_StatusCode SessionLimits::Admit(UA_Server *server, const char *client)
{
    if (client == nullptr || client[0] == '\0')
        return UA_STATUSCODE_GOOD;
    struct Count {
        const SessionLimits *self;
        const char *client;
        unsigned held;
    } count{this, client, 0};
    pelmora_ua_visit_sessions(
        server,
        [](void *data, const PelmoraSessionView *view) {
            auto *c = static_cast<Count *>(data);
            const char *holder = view->client;
            // No client on the channel: the session counts for the last one recorded. The pointer
            // into owners_ stays good because this visit does not change the map.
            if (holder[0] == '\0') {
                const auto owner = c->self->owners_.find(ua::Key(*view->sessionId));
                if (owner != c->self->owners_.end())
                    holder = owner->second.c_str();
            }
            if (std::strcmp(holder, c->client) == 0)
                ++c->held;
        },
        &count);
    // With 14 held the 15th session is let in; with 15 held the next is refused.
    if (count.held < SessionRules::kPerClient)
        return UA_STATUSCODE_GOOD;
    const Clock::time_point now = Clock::now();
    // The limit is shared by all clients: after a line at 0 s, refusals at 10 s and 20 s are
    // counted, and one at 61 s reports 2 more.
    if (now - lastLog_ >= std::chrono::milliseconds(SessionRules::kLogEveryMs)) {
        PrintError("refused a session to " + ua::Printable(client, 24) + ", which holds " +
                   std::to_string(count.held) + " of the " +
                   std::to_string(OpcuaLimits::kSessions) + " sessions" +
                   (unlogged_ > 0 ? " (and " + std::to_string(unlogged_) +
                                        " more such refusals since the last line)"
                                  : std::string()));
        lastLog_ = now;
        unlogged_ = 0;
    } else {
        ++unlogged_;
    }
    return UA_STATUSCODE_BADTOOMANYSESSIONS;
}

void SessionLimits::Made(const UA_NodeId *sessionId, const char *client)
{
    // An empty client is not recorded, since in owners_ it would match nobody in Admit.
    if (client != nullptr && client[0] != '\0')
        owners_[ua::Key(*sessionId)] = client;
}

void SessionLimits::Sweep(UA_Server *server)
{
    struct Look {
        SessionLimits *self;
        Clock::time_point now;
        std::map<std::string, Seen> seen;
        std::map<std::string, std::string> owners;
        std::vector<UA_NodeId> close;
    } look{this, Clock::now(), {}, {}, {}};
    pelmora_ua_visit_sessions(
        server,
        [](void *data, const PelmoraSessionView *view) {
            auto *l = static_cast<Look *>(data);
            const std::string key = ua::Key(*view->sessionId);
            // The sessions' clients, of those still there.
            if (view->client[0] != '\0') {
                l->owners[key] = view->client;
            } else {
                const auto owner = l->self->owners_.find(key);
                if (owner != l->self->owners_.end())
                    l->owners[key] = owner->second;
            }
            const auto known = l->self->seen_.find(key);
            // A session new to the sweep starts its activation wait now, not at its creation.
            Seen seen = known != l->self->seen_.end() ? known->second : Seen{l->now, {}, false};
            // The time is taken on the change to detached and not renewed by later sweeps; an open
            // channel resets it.
            if (!view->attached && !seen.wasDetached) {
                seen.wasDetached = true;
                seen.detached = l->now;
            } else if (view->attached) {
                seen.wasDetached = false;
            }
            bool drop = false;
            // Not activated: closed at once without an open channel, else 30 s after it was first
            // seen. Activated without a context: closed after 5 s detached, so one detached at 10
            // s is kept at 14 s and closed at 15 s.
            if (!view->activated)
                drop = !view->attached ||
                       l->now - seen.first >= std::chrono::milliseconds(SessionRules::kActivationWaitMs);
            else if (view->context == nullptr && seen.wasDetached)
                drop = l->now - seen.detached >=
                       std::chrono::milliseconds(SessionRules::kAnonymousGraceMs);
            if (drop) {
                // The id in the view belongs to the session, so a copy is kept. Closing waits
                // until the visit is over, as it would change the list being walked.
                UA_NodeId id;
                UA_NodeId_copy(view->sessionId, &id);
                l->close.push_back(id);
            } else {
                l->seen.emplace(key, seen);
            }
        },
        &look);
    // Sessions that have gone were not carried over, so the swap forgets them and the maps do not
    // grow.
    seen_.swap(look.seen);
    owners_.swap(look.owners);
    for (UA_NodeId &id : look.close) {
        UA_Server_closeSession(server, &id);
        UA_NodeId_clear(&id);
    }
}

}  // namespace pelmora::tool
