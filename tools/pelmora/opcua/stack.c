/* The OPC UA stack with the tool's additions (stack.h), compiled as one
 * unit so that they see its sessions and channels. The build gives the
 * stack's source with three calls redirected (opcua.cmake): the services
 * CreateSession and ActivateSession go through the functions below, and
 * the answer to an ActivateSession is not sent while it is held. */
#include "open62541_pelmora.c"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mbedtls/sha1.h>

#include "opcua/stack.h"

/* Set by the redirected dispatch before each session service. */
unsigned int pelmora_current_request_id = 0;

/* One ActivateSession waiting for its answer. It owns its request and sessionId; the channel is
   kept by number and not by pointer, because it may be closed and freed before the answer is
   ready. */
typedef struct HeldActivation {
    struct HeldActivation *next;
    UA_NodeId sessionId;
    UA_UInt32 channelId;
    UA_UInt32 requestId;
    UA_ActivateSessionRequest request; /* as it arrived, its password still encrypted */
} HeldActivation;

static HeldActivation *heldList = NULL;
/* These flags carry one request's state between the dispatch, the service and the access control,
   which call each other without a parameter for it. That works because they all run on one thread. */
static int holdAllowed = 0;   /* while a first ActivateSession runs */
static int holdRequested = 0; /* by the access control, meanwhile */
static int heldNow = 0;       /* for the dispatch: send no answer */

static PelmoraAdmitSession admitSession = NULL;
static PelmoraSessionMade sessionMade = NULL;
static void *admitData = NULL;

/* Takes a record that is already off heldList, or was never on it. */
static void
freeHeld(HeldActivation *held) {
    UA_ActivateSessionRequest_clear(&held->request);
    UA_NodeId_clear(&held->sessionId);
    UA_free(held);
}

/* Writes the text that identifies a client, or "" when there is no channel, the buffer is under 64
   bytes or the peer's address cannot be read. The address goes in without its port, so connections
   from one host without certificates count as one client. */
static void
clientOf(const UA_SecureChannel *channel, char *out, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    if(size == 0)
        return;
    out[0] = '\0';
    if(!channel || size < 64)
        return;
    if(channel->remoteCertificate.length > 0) {
        unsigned char sha1[20];
        mbedtls_sha1(channel->remoteCertificate.data, channel->remoteCertificate.length, sha1);
        memcpy(out, "cert:", 5);
        /* Two digits a byte: a first byte of 0xA7 puts 'A' at 5 and '7' at 6. The 20th byte ends
           at 44, so the closing zero goes to 45. */
        for(size_t i = 0; i < sizeof sha1; ++i) {
            out[5 + 2 * i] = digits[sha1[i] >> 4];
            out[6 + 2 * i] = digits[sha1[i] & 15];
        }
        out[45] = '\0';
        return;
    }
    struct sockaddr_storage address;
    int length = (int)sizeof address;
    char text[INET6_ADDRSTRLEN] = "";
    if(getpeername((SOCKET)channel->connectionId, (struct sockaddr *)&address, &length) != 0)
        return;
    if(address.ss_family == AF_INET)
        inet_ntop(AF_INET, &((struct sockaddr_in *)&address)->sin_addr, text, sizeof text);
    else if(address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&address)->sin6_addr, text, sizeof text);
    if(text[0] != '\0')
        snprintf(out, size, "addr:%s", text);
}

/* Finds the channel again by its number; NULL when it has gone or is no longer open, so that no
   answer is written to a closing one. */
static UA_SecureChannel *
openChannel(UA_Server *server, UA_UInt32 channelId) {
    UA_ServerComponent *sc = getServerComponentByName(server, UA_STRING("binary"));
    if(!sc)
        return NULL;
    UA_BinaryProtocolManager *bpm = (UA_BinaryProtocolManager *)sc;
    channel_entry *entry;
    TAILQ_FOREACH(entry, &bpm->channels, pointers) {
        if(entry->channel.securityToken.channelId == channelId &&
           entry->channel.state == UA_SECURECHANNELSTATE_OPEN)
            return &entry->channel;
    }
    return NULL;
}

/* Called by the redirected dispatch after a session service. */
int
pelmora_take_held(void) {
    /* Reading clears the flag, so one held request does not silence the answer to the next. */
    int held = heldNow;
    heldNow = 0;
    return held;
}

/* Asks the admission callback first and reports the session afterwards. On a refusal the stack's
   own service does not run, so the status and the rejected count are set here. */
void
pelmora_CreateSession(UA_Server *server, UA_SecureChannel *channel,
                      const UA_CreateSessionRequest *request,
                      UA_CreateSessionResponse *response) {
    char client[64] = "";
    if(admitSession) {
        clientOf(channel, client, sizeof client);
        UA_StatusCode admitted = admitSession(admitData, server, client);
        if(admitted != UA_STATUSCODE_GOOD) {
            response->responseHeader.serviceResult = admitted;
            server->serverDiagnosticsSummary.rejectedSessionCount++;
            return;
        }
    }
    Service_CreateSession(server, channel, request, response);
    /* Told after success alone, because a failed request has no session id to record. */
    if(sessionMade && response->responseHeader.serviceResult == UA_STATUSCODE_GOOD)
        sessionMade(admitData, &response->sessionId, client);
}

/* Runs the stack's service and, if the access control asked for it meanwhile, keeps the request
   copy on heldList and tells the dispatch to send nothing. In the other cases the copy is freed
   and the answer goes out as the service left it. */
void
pelmora_ActivateSession(UA_Server *server, UA_SecureChannel *channel,
                        const UA_ActivateSessionRequest *request,
                        UA_ActivateSessionResponse *response) {
    /* The stack decrypts the password in the request in place: the copy
     * kept for a second run is taken before. */
    HeldActivation *held = (HeldActivation *)UA_calloc(1, sizeof *held);
    if(held && UA_ActivateSessionRequest_copy(request, &held->request) != UA_STATUSCODE_GOOD) {
        UA_free(held);
        held = NULL;
    }
    /* Without a copy there is nothing to run again, so holding is refused and the access control
       has to decide at once. */
    holdAllowed = held != NULL;
    holdRequested = 0;
    Service_ActivateSession(server, channel, request, response);
    holdAllowed = 0;
    if(held && holdRequested) {
        holdRequested = 0;
        /* The request names its session by token, while the resume call gives a session id, so the
           id is looked up and stored now. If that fails, heldNow stays 0 and the answer is sent. */
        UA_Session *session =
            getSessionByToken(server, &request->requestHeader.authenticationToken);
        if(session && UA_NodeId_copy(&session->sessionId, &held->sessionId) == UA_STATUSCODE_GOOD) {
            held->channelId = channel->securityToken.channelId;
            /* The number the answer must carry for the client's channel to match it to its
               request; it is saved because later requests overwrite the global. */
            held->requestId = pelmora_current_request_id;
            held->next = heldList;
            heldList = held;
            heldNow = 1;
            return;
        }
    }
    holdRequested = 0;
    if(held)
        freeHeld(held);
}

/* Answers 1 only inside the first run of a request. In the second run holdAllowed is 0, so a
   request cannot be held twice. */
int
pelmora_ua_hold_activation(void) {
    if(!holdAllowed)
        return 0;
    holdRequested = 1;
    return 1;
}

void
pelmora_ua_resume_activation(UA_Server *server, const UA_NodeId *sessionId) {
    HeldActivation **link = &heldList;
    while(*link && !UA_NodeId_equal(&(*link)->sessionId, sessionId))
        link = &(*link)->next;
    /* The record leaves the list before the service runs, so it is answered at most once. New
       records go in at the front, so the latest one of a session is found first. */
    HeldActivation *held = *link;
    if(!held)
        return;
    *link = held->next;
    lockServer(server);
    UA_SecureChannel *channel = openChannel(server, held->channelId);
    if(channel) {
        UA_ActivateSessionResponse response;
        UA_ActivateSessionResponse_init(&response);
        /* The normal dispatch is not involved here, so the request's handle is copied into the
           answer by hand. */
        response.responseHeader.requestHandle = held->request.requestHeader.requestHandle;
        Service_ActivateSession(server, channel, &held->request, &response);
        sendResponse(server, NULL, channel, held->requestId, (UA_Response *)&response,
                     &UA_TYPES[UA_TYPES_ACTIVATESESSIONRESPONSE]);
        UA_ActivateSessionResponse_clear(&response);
    }
    unlockServer(server);
    freeHeld(held);
}

/* Frees the records without sending answers. */
void
pelmora_ua_drop_held(void) {
    while(heldList) {
        HeldActivation *held = heldList;
        heldList = held->next;
        freeHeld(held);
    }
}

/* Either callback may be NULL, which skips that step; both get the same data pointer. */
void
pelmora_ua_set_admission(PelmoraAdmitSession admit, PelmoraSessionMade made, void *data) {
    admitSession = admit;
    sessionMade = made;
    admitData = data;
}

/* Calls the visitor under the server's lock. The view and its client text live for one call, so a
   visitor copies what it wants to keep and must not remove sessions. */
void
pelmora_ua_visit_sessions(UA_Server *server, PelmoraSessionVisitor visit, void *data) {
    lockServer(server);
    session_list_entry *entry;
    LIST_FOREACH(entry, &server->sessions, pointers) {
        UA_Session *session = &entry->session;
        char client[64];
        clientOf(session->header.channel, client, sizeof client);
        PelmoraSessionView view;
        view.sessionId = &session->sessionId;
        view.activated = session->activated;
        /* A channel that is still set but no longer open counts as detached, so a detached session
           can still show a client. */
        view.attached = session->header.channel != NULL &&
                        session->header.channel->state == UA_SECURECHANNELSTATE_OPEN;
        view.context = session->sessionHandle;
        view.client = client;
        visit(data, &view);
    }
    unlockServer(server);
}

void
pelmora_ua_session_client(UA_Server *server, const UA_NodeId *sessionId, char *out,
                          size_t size) {
    /* Set first, so an unknown session gives "" too. */
    if(size > 0)
        out[0] = '\0';
    lockServer(server);
    UA_Session *session = getSessionById(server, sessionId);
    if(session)
        clientOf(session->header.channel, out, size);
    unlockServer(server);
}

void
pelmora_ua_set_namespace1(UA_Server *server, const char *uri) {
    lockServer(server);
    /* The server owns this string: the old one is freed, and the new one is a copy, so the caller
       keeps its uri. */
    UA_String_clear(&server->namespaces[1]);
    server->namespaces[1] = UA_STRING_ALLOC(uri);
    unlockServer(server);
}
