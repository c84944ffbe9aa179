/*
 * Connects the OPC UA stack's C function pointers to the C++ objects that do the work.
 * SetCallbacks stores the ServerParts pointer in the one variable shared here and fills in the
 * configuration; AddNodesAndTimers uses that pointer, so it has to come second. From then on the
 * stack calls the small functions below, which forward to access, space, certificates or sessions.
 * Log-ins still being checked are polled by a timer that runs only while access reports itself
 * busy; a second timer, for the regular work, is started once.
 */
#include "opcua/callbacks.h"

#include <cstring>

#include "opcua/access_control.h"
#include "opcua/address_space.h"
#include "opcua/certificate_store.h"
#include "opcua/session_limits.h"
#include "opcua/stack.h"

namespace pelmora::tool {

namespace {

// Borrowed, not owned: the object handed to SetCallbacks must outlive the server, since the
// callbacks read it without a null check.
ServerParts *parts = nullptr;

// ---- Access control ----------------------------------------------------

// The timer of log-ins being checked: on while there are any, so that an
// idle server is not woken every 10 ms.
UA_UInt64 pollTimer = 0;

void Poll(UA_Server *server, void *)
{
    parts->access->Poll(server);
    // The timer takes itself off once nothing is pending. Setting pollTimer back to 0 is what lets
    // ActivateSession start a new one; a stale id there would leave later log-ins without polling.
    if (!parts->access->Busy() && pollTimer != 0) {
        UA_Server_removeRepeatedCallback(server, pollTimer);
        pollTimer = 0;
    }
}

UA_StatusCode ActivateSession(UA_Server *server, UA_AccessControl *,
                              const UA_EndpointDescription *endpoint,
                              const UA_ByteString *certificate, const UA_NodeId *sessionId,
                              const UA_ExtensionObject *token, void **sessionContext)
{
    const UA_StatusCode status =
        parts->access->Activate(server, endpoint, certificate, sessionId, token, sessionContext);
    // Busy is asked after Activate, because that call can be the one that leaves a log-in pending.
    // A second log-in during the first finds pollTimer already set and shares its timer.
    if (parts->access->Busy() && pollTimer == 0)
        UA_Server_addRepeatedCallback(server, Poll, nullptr, 10.0, &pollTimer);
    return status;
}

void CloseSession(UA_Server *, UA_AccessControl *, const UA_NodeId *, void *sessionContext)
{
    parts->access->Close(sessionContext);
}

// Anyone may read; only a user writes, only the list's variables, and only
// with --allow-write.
UA_Byte UserAccessLevel(UA_Server *, UA_AccessControl *, const UA_NodeId *, void *sessionContext,
                        const UA_NodeId *nodeId, void *)
{
    // With the masks 1 for read and 2 for write, a user on a listed variable gets 3; everyone
    // else, or the same user on a node that Find does not know, gets 1.
    UA_Byte level = UA_ACCESSLEVELMASK_READ;
    if (parts->access->MayWrite(sessionContext) && parts->space->Find(nodeId) != nullptr)
        level |= UA_ACCESSLEVELMASK_WRITE;
    return level;
}

UA_Boolean AllowTransfer(UA_Server *, UA_AccessControl *, const UA_NodeId *oldSessionId,
                         void *oldContext, const UA_NodeId *newSessionId, void *newContext)
{
    return parts->access->MayTransfer(oldSessionId, oldContext, newSessionId, newContext);
}

void SetAccessControl(UA_ServerConfig *config)
{
    UA_AccessControl *ac = &config->accessControl;
    // Frees what the configuration's present access control holds before the memset wipes the
    // pointers to it. Afterwards clear and context are null too, so the stack has nothing to free
    // for this one.
    if (ac->clear)
        ac->clear(ac);
    std::memset(ac, 0, sizeof *ac);
    ac->activateSession = ActivateSession;
    ac->closeSession = CloseSession;
    // No bits: no attribute besides the value may be written, whoever asks; the value goes by
    // UserAccessLevel instead.
    ac->getUserRightsMask = [](UA_Server *, UA_AccessControl *, const UA_NodeId *, void *,
                               const UA_NodeId *, void *) -> UA_UInt32 { return 0; };
    ac->getUserAccessLevel = UserAccessLevel;
    ac->getUserExecutable = [](UA_Server *, UA_AccessControl *, const UA_NodeId *, void *,
                               const UA_NodeId *, void *) -> UA_Boolean { return true; };
    ac->getUserExecutableOnObject = [](UA_Server *, UA_AccessControl *, const UA_NodeId *, void *,
                                       const UA_NodeId *, void *, const UA_NodeId *,
                                       void *) -> UA_Boolean { return true; };
    // No node management, for anybody.
    ac->allowAddNode = [](UA_Server *, UA_AccessControl *, const UA_NodeId *, void *,
                          const UA_AddNodesItem *) -> UA_Boolean { return false; };
    ac->allowAddReference = [](UA_Server *, UA_AccessControl *, const UA_NodeId *, void *,
                               const UA_AddReferencesItem *) -> UA_Boolean { return false; };
    ac->allowDeleteNode = [](UA_Server *, UA_AccessControl *, const UA_NodeId *, void *,
                             const UA_DeleteNodesItem *) -> UA_Boolean { return false; };
    ac->allowDeleteReference = [](UA_Server *, UA_AccessControl *, const UA_NodeId *, void *,
                                  const UA_DeleteReferencesItem *) -> UA_Boolean { return false; };
    ac->allowBrowseNode = [](UA_Server *, UA_AccessControl *, const UA_NodeId *, void *,
                             const UA_NodeId *, void *) -> UA_Boolean { return true; };
    ac->allowTransferSubscription = AllowTransfer;
}

// ---- Certificates ------------------------------------------------------

UA_StatusCode VerifyCertificate(const UA_CertificateVerification *cv,
                                const UA_ByteString *certificate)
{
    return parts->certificates->Verify(cv, certificate);
}

UA_StatusCode VerifyApplicationUri(const UA_CertificateVerification *, const UA_ByteString *certificate,
                                   const UA_String *applicationUri)
{
    return CertificateStore::VerifyUri(certificate, applicationUri);
}

// ---- Sessions ----------------------------------------------------------

UA_StatusCode AdmitSession(void *, UA_Server *server, const char *client)
{
    return parts->sessions->Admit(server, client);
}

void SessionMade(void *, const UA_NodeId *sessionId, const char *client)
{
    parts->sessions->Made(sessionId, client);
}

// ---- The address space -------------------------------------------------

UA_StatusCode ReadListValue(UA_Server *, const UA_NodeId *, void *, const UA_NodeId *,
                        void *nodeContext, UA_Boolean includeSourceTimeStamp,
                        const UA_NumericRange *range, UA_DataValue *value)
{
    return AddressSpace::Read(*static_cast<AddressSpace::Variable *>(nodeContext),
                              includeSourceTimeStamp, range, value);
}

UA_StatusCode WriteListValue(UA_Server *, const UA_NodeId *, void *sessionContext, const UA_NodeId *,
                         void *nodeContext, const UA_NumericRange *range, const UA_DataValue *data)
{
    // Asks for the right again at the write itself, so the refusal does not rest on the access
    // level alone. The cast below relies on AddNodes having given each node that uses this source
    // a Variable as its context.
    if (!parts->access->MayWrite(sessionContext))
        return UA_STATUSCODE_BADUSERACCESSDENIED;
    return AddressSpace::Write(*static_cast<AddressSpace::Variable *>(nodeContext), range, data);
}

// ---- Timers ------------------------------------------------------------

void EverySecond(UA_Server *server, void *)
{
    parts->access->Tidy();
    parts->sessions->Sweep(server);
    // An empty std::function throws when called, so a server without such work can leave it unset.
    if (parts->everySecond)
        parts->everySecond();
}

}  // namespace

void SetCallbacks(UA_ServerConfig *config, ServerParts *serverParts)
{
    parts = serverParts;
    SetAccessControl(config);
    // Only the secure channel's check gets the trust list; the session's check has just its URI
    // function replaced here.
    parts->certificates->LoadTrustList(&config->secureChannelPKI, VerifyCertificate);
    config->sessionPKI.verifyApplicationURI = VerifyApplicationUri;
    pelmora_ua_set_admission(AdmitSession, SessionMade, nullptr);
}

void AddNodesAndTimers(UA_Server *server)
{
    UA_DataSource source;
    source.read = ReadListValue;
    source.write = WriteListValue;
    parts->space->AddNodes(server, source);
    UA_UInt64 id = 0;
    UA_Server_addRepeatedCallback(server, EverySecond, nullptr, 1000.0, &id);
}

}  // namespace pelmora::tool
