/* What the tool adds inside the OPC UA stack's own unit (stack.c), where
 * its sessions and channels can be seen: log-ins answered later than the
 * request that asked, a say over each new session, and a look at the
 * sessions. All of it is used on the server's thread only. */
#pragma once

#include <open62541.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A session as pelmora_ua_visit_sessions shows it. */
typedef struct {
    const UA_NodeId *sessionId;
    UA_Boolean activated;
    UA_Boolean attached;  /* to an open secure channel */
    void *context;        /* the access control's session context */
    const char *client;   /* pelmora_ua_session_client's text, or "" when detached */
} PelmoraSessionView;

typedef void (*PelmoraSessionVisitor)(void *data, const PelmoraSessionView *view);
void pelmora_ua_visit_sessions(UA_Server *server, PelmoraSessionVisitor visit, void *data);

/* Who is on the other end of a session's channel: "cert:THUMBPRINT" when the
 * channel carries a client certificate, else "addr:ADDRESS"; "" when the
 * session has no channel. At most 64 bytes with the zero. */
void pelmora_ua_session_client(UA_Server *server, const UA_NodeId *sessionId, char *out,
                               size_t size);

/* Called from the access control's activateSession: the answer to the
 * ActivateSession request being served is held, and the request kept,
 * until pelmora_ua_resume_activation runs it again. */
int pelmora_ua_hold_activation(void); /* 0 when no request can be held now */
/* Runs the held ActivateSession of the session again and sends its answer;
 * nothing when the session or its channel has gone meanwhile. */
void pelmora_ua_resume_activation(UA_Server *server, const UA_NodeId *sessionId);
/* Forgets every held request (at shutdown). */
void pelmora_ua_drop_held(void);

/* Asked before each new session, with the client's text as above; Good
 * lets the stack make it, a Bad status is the answer to the client. Told
 * of each session made, with the client that made it. */
typedef UA_StatusCode (*PelmoraAdmitSession)(void *data, UA_Server *server, const char *client);
typedef void (*PelmoraSessionMade)(void *data, const UA_NodeId *sessionId, const char *client);
void pelmora_ua_set_admission(PelmoraAdmitSession admit, PelmoraSessionMade made, void *data);

/* The URI of namespace 1 (after the server's start-up, which sets it to the
 * application URI). */
void pelmora_ua_set_namespace1(UA_Server *server, const char *uri);

#ifdef __cplusplus
}
#endif
