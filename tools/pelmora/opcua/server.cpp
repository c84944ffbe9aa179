#include "opcua/server.h"

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include <open62541.h>

#include "access.h"
#include "commands/common.h"
#include "opcua/pki.h"
#include "output.h"
#include "pelmora.h"
#include "pelmora_tool_version.h"
#include "serve/sampling.h"

namespace pelmora::tool {

namespace {

// ---- Status codes ------------------------------------------------------

// The OPC UA status of a failed call of the library.
UA_StatusCode StatusFor(int status)
{
    switch (status) {
    case StatusOk:
        return UA_STATUSCODE_GOOD;
    case StatusDeviceNotFound:
        return UA_STATUSCODE_BADNOTFOUND;
    case StatusOffsetInvalid:
        return UA_STATUSCODE_BADOUTOFRANGE;
    case StatusLoadLibraryFailed:  // no provider bound
    case StatusRuntimeNotRegistered:
    case StatusProviderFileNotFound:
    case StatusEntryPointMissing:
    case StatusRegistryReadError:
        return UA_STATUSCODE_BADNOCOMMUNICATION;
    case StatusOutOfMemory:
        return UA_STATUSCODE_BADOUTOFMEMORY;
    case StatusInvalidParameter:
        return UA_STATUSCODE_BADINTERNALERROR;
    default:  // the provider's own failures
        return UA_STATUSCODE_BADDEVICEFAILURE;
    }
}

const UA_DataType *DataTypeOf(ValueType type)
{
    switch (type) {
    case ValueType::Byte:
        return &UA_TYPES[UA_TYPES_BYTE];
    case ValueType::Short:
        return &UA_TYPES[UA_TYPES_INT16];
    case ValueType::Int:
        return &UA_TYPES[UA_TYPES_INT32];
    case ValueType::Float:
        return &UA_TYPES[UA_TYPES_FLOAT];
    case ValueType::Double:
        return &UA_TYPES[UA_TYPES_DOUBLE];
    }
    return &UA_TYPES[UA_TYPES_INT32];
}

// ---- The log -----------------------------------------------------------

// The stack's warnings and errors, on stderr as the tool's own messages.
void LogToStderr(void *, UA_LogLevel level, UA_LogCategory, const char *message, va_list args)
{
    if (level < UA_LOGLEVEL_WARNING)
        return;
    char text[1024];
    std::vsnprintf(text, sizeof text, message, args);
    // Names that clients chose (sessions, applications) stay on one line.
    for (char *c = text; *c != '\0'; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 && *c != '\t')
            *c = '?';
    PrintError(std::string(level >= UA_LOGLEVEL_ERROR ? "opcua error: " : "opcua: ") + text);
}

UA_Logger g_logger = {LogToStderr, nullptr, nullptr};

// ---- The server --------------------------------------------------------

std::string ToString(const UA_String &text)
{
    return std::string(reinterpret_cast<const char *>(text.data), text.length);
}

// What a client sent, fit for one line of the log: printable ASCII, at most
// 'length' characters, anything else as '?'.
std::string Printable(const std::string &text, std::size_t length)
{
    std::string out = text.substr(0, length);
    for (char &c : out)
        if (c < 0x20 || c > 0x7E)
            c = '?';
    return out;
}

UA_String Text(const std::string &text)
{
    UA_String out;
    out.length = text.size();
    out.data = reinterpret_cast<UA_Byte *>(const_cast<char *>(text.data()));
    return out;
}

struct Variable {
    const WatchEntry *entry = nullptr;
    int lastStatus = 0;  // of the last read, for the log's changes
    bool adding = true;  // while the node is being made
};

// The users' session context: the user's record; anonymous sessions have
// none.
class OpcuaServer {
public:
    OpcuaServer(const std::vector<WatchEntry> &list, const OpcuaSettings &settings)
        : settings_(settings), pki_(settings.pki)
    {
        for (const WatchEntry &entry : list) {
            auto variable = std::make_unique<Variable>();
            variable->entry = &entry;
            variables_.emplace(entry.label, std::move(variable));
        }
        order_ = list;
    }

    ~OpcuaServer()
    {
        if (server_ != nullptr)
            UA_Server_delete(server_);
        if (bound_)
            Pelmora_Uninit();
    }

    void Run()
    {
        const ListenAddress &listen = settings_.listen;
        const std::string host = HostText(listen);
        const std::string url = "opc.tcp://" + host + ":" + std::to_string(listen.port);
        // On every address, the first line is the URL that reaches the
        // server from this machine.
        std::string shown = url;
        if (listen.address == "0.0.0.0")
            shown = "opc.tcp://127.0.0.1:" + std::to_string(listen.port);
        else if (listen.address == "::")
            shown = "opc.tcp://[::1]:" + std::to_string(listen.port);
        if (!IsLoopback(listen))
            PrintError("warning: listening on " + host +
                       ", which other machines can reach: anonymous clients there can browse "
                       "and read the list");

        // The certificate names the addresses it is reached by.
        char computer[256] = "localhost";
        DWORD computerSize = sizeof computer;
        GetComputerNameExA(ComputerNameDnsHostname, computer, &computerSize);
        applicationUri_ = std::string("urn:") + computer + ":pelmora:opcua";
        std::vector<std::string> names = {"URI:" + applicationUri_, std::string("DNS:") + computer};
        const bool any = listen.address == "0.0.0.0" || listen.address == "::";
        if (IsLoopback(listen) || any) {
            names.push_back("DNS:localhost");
            names.push_back("IP:127.0.0.1");
            if (listen.ipv6)
                names.push_back("IP:::1");
        }
        if (!any && listen.address != "127.0.0.1" && listen.address != "::1")
            names.push_back("IP:" + listen.address);
        pki_.Create();
        std::string certificate, key;
        pki_.OwnCertificate(names, &certificate, &key);

        UA_ServerConfig config;
        std::memset(&config, 0, sizeof config);
        config.logging = &g_logger;
        Check(UA_ServerConfig_setBasics_withPort(&config, static_cast<UA_UInt16>(listen.port)),
              "the server's set-up");
        // Another program may not take over the port while this one has it.
        config.tcpReuseAddr = false;
        UA_Array_delete(config.serverUrls, config.serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
        config.serverUrls = UA_String_new();
        *config.serverUrls = UA_String_fromChars(url.c_str());
        config.serverUrlsSize = 1;

        UA_String_clear(&config.applicationDescription.applicationUri);
        config.applicationDescription.applicationUri = UA_String_fromChars(applicationUri_.c_str());
        UA_String_clear(&config.applicationDescription.productUri);
        config.applicationDescription.productUri = UA_String_fromChars("urn:pelmora:opcua");
        UA_LocalizedText_clear(&config.applicationDescription.applicationName);
        config.applicationDescription.applicationName =
            UA_LOCALIZEDTEXT_ALLOC("en", "Pelmora OPC UA server");
        UA_String_clear(&config.buildInfo.productUri);
        config.buildInfo.productUri = UA_String_fromChars("urn:pelmora:opcua");
        UA_String_clear(&config.buildInfo.manufacturerName);
        config.buildInfo.manufacturerName = UA_String_fromChars("Pelmora");
        UA_String_clear(&config.buildInfo.productName);
        config.buildInfo.productName = UA_String_fromChars("Pelmora OPC UA server");
        UA_String_clear(&config.buildInfo.softwareVersion);
        config.buildInfo.softwareVersion = UA_String_fromChars(PELMORA_TOOL_VERSION);

        // Client certificates: those in trusted/, checked by the stack's
        // trust list; a refused one is stored in rejected/.
        LoadTrustList(&config.secureChannelPKI);

        UA_ByteString certificateBytes = Bytes(certificate);
        UA_ByteString keyBytes = Bytes(key);
        Check(UA_ServerConfig_addSecurityPolicyNone(&config, &certificateBytes), "security policy");
        Check(UA_ServerConfig_addSecurityPolicyBasic256Sha256(&config, &certificateBytes, &keyBytes),
              "security policy Basic256Sha256");
        Check(UA_ServerConfig_addSecurityPolicyAes128Sha256RsaOaep(&config, &certificateBytes,
                                                                   &keyBytes),
              "security policy Aes128_Sha256_RsaOaep");
        SecureZeroMemory(&key[0], key.size());
        if (settings_.insecure)
            Check(UA_ServerConfig_addEndpoint(&config, UA_SECURITY_POLICY_NONE_URI,
                                              UA_MESSAGESECURITYMODE_NONE),
                  "endpoint");
        for (std::size_t i = 0; i < config.securityPoliciesSize; ++i) {
            const UA_String uri = config.securityPolicies[i].policyUri;
            if (!UA_String_equal(&uri, &UA_SECURITY_POLICY_NONE_URI))
                Check(UA_ServerConfig_addEndpoint(&config, uri, UA_MESSAGESECURITYMODE_SIGNANDENCRYPT),
                      "endpoint");
        }
        // The None policy stays for discovery: a client learns the
        // endpoints over it, and opens no session there without the None
        // endpoint.
        config.securityPolicyNoneDiscoveryOnly = !settings_.insecure;
        config.allowNonePolicyPassword = false;
        SetTokens(&config);
        SetAccessControl(&config);
        SetLimits(&config);

        server_ = UA_Server_newWithConfig(&config);
        if (server_ == nullptr)
            throw Failure("cannot create the OPC UA server");
        BindProvider();
        AddNodes();
        UA_UInt64 retry = 0;
        UA_Server_addRepeatedCallback(server_, RetryInit, this, 1000.0, &retry);

        // The stack logs why a bind failed and fails to start.
        if (UA_Server_run_startup(server_) != UA_STATUSCODE_GOOD)
            throw Failure("cannot listen on " + host + ":" + std::to_string(listen.port) +
                          " (the port is in use, or the address is not this machine's)");
        std::fputs((shown + "\n").c_str(), stdout);
        std::fflush(stdout);

        // Ctrl+C or the duration's end stops the loop, from a thread of its
        // own.
        const UntilStopped until(settings_.duration);
        std::atomic<bool> running{true};
        std::thread stopper([&] {
            while (running && until.Wait(100)) {
            }
            running = false;
        });
        while (running)
            UA_Server_run_iterate(server_, true);
        stopper.join();
        UA_Server_run_shutdown(server_);
    }

private:
    static void Check(UA_StatusCode status, const char *what)
    {
        if (status != UA_STATUSCODE_GOOD)
            throw Failure(std::string("cannot set up the OPC UA server: ") + what + ": " +
                          UA_StatusCode_name(status));
    }

    static UA_ByteString Bytes(std::string &bytes)
    {
        UA_ByteString out;
        out.length = bytes.size();
        out.data = reinterpret_cast<UA_Byte *>(&bytes[0]);
        return out;
    }

    // ---- Certificates --------------------------------------------------

    void LoadTrustList(UA_CertificateVerification *cv)
    {
        if (cv->clear)
            cv->clear(cv);
        trusted_ = pki_.Trusted();
        std::vector<UA_ByteString> list;
        for (std::string &bytes : trusted_)
            list.push_back(Bytes(bytes));
        Check(UA_CertificateVerification_Trustlist(cv, list.data(), list.size(), nullptr, 0,
                                                   nullptr, 0),
              "trust list");
        cv->logging = &g_logger;
        verify_ = cv->verifyCertificate;
        cv->verifyCertificate = VerifyCertificate;
        cvOwner_ = this;
    }

    // The trust list's check; on a refusal trusted/ is read again (a
    // certificate may have been trusted since the start), and a certificate
    // still refused is stored in rejected/.
    static UA_StatusCode VerifyCertificate(const UA_CertificateVerification *cv,
                                           const UA_ByteString *certificate)
    {
        OpcuaServer *self = cvOwner_;
        UA_StatusCode result = self->verify_(cv, certificate);
        if (result == UA_STATUSCODE_GOOD)
            return result;
        const std::vector<std::string> now = self->pki_.Trusted();
        if (now != self->trusted_) {
            auto *mutableCv = const_cast<UA_CertificateVerification *>(cv);
            try {
                self->LoadTrustList(mutableCv);
                result = self->verify_(cv, certificate);
            } catch (const Failure &failure) {
                PrintError(failure.what());
            }
            if (result == UA_STATUSCODE_GOOD)
                return result;
        }
        const std::string bytes(reinterpret_cast<const char *>(certificate->data),
                                certificate->length);
        const CertificateInfo info = DescribeCertificate(bytes);
        const std::string stored = self->pki_.Reject(bytes);
        std::string line = "refused the client certificate " +
                           (info.subject.empty() ? std::string("(unreadable)")
                                                 : Printable(info.subject, 200)) +
                           " (" + UA_StatusCode_name(result) + ")";
        if (!stored.empty())
            line += "; stored as rejected\\" + stored + ", which pelmora opcua trust moves to "
                                                        "trusted\\";
        PrintError(line);
        return result;
    }

    // ---- Sessions and rights -------------------------------------------

    // Anonymous everywhere; a user name only on the encrypted endpoints, so
    // that a password never crosses a channel in the clear.
    void SetTokens(UA_ServerConfig *config)
    {
        for (std::size_t i = 0; i < config->endpointsSize; ++i) {
            UA_EndpointDescription &endpoint = config->endpoints[i];
            UA_Array_delete(endpoint.userIdentityTokens, endpoint.userIdentityTokensSize,
                            &UA_TYPES[UA_TYPES_USERTOKENPOLICY]);
            endpoint.userIdentityTokens = nullptr;
            endpoint.userIdentityTokensSize = 0;
            // The stack matches a token to its policy by the policy's name
            // ending in "#" and the name of the channel's security policy.
            const std::string uri = ToString(endpoint.securityPolicyUri);
            const std::string suffix =
                (endpoint.securityMode == UA_MESSAGESECURITYMODE_NONE ? "-none" : "-sign+encrypt") +
                uri.substr(uri.find('#') == std::string::npos ? uri.size() : uri.find('#'));
            UA_UserTokenPolicy anonymous;
            UA_UserTokenPolicy_init(&anonymous);
            anonymous.tokenType = UA_USERTOKENTYPE_ANONYMOUS;
            anonymous.policyId = UA_String_fromChars(("anonymous" + suffix).c_str());
            Check(UA_Array_appendCopy(reinterpret_cast<void **>(&endpoint.userIdentityTokens),
                                      &endpoint.userIdentityTokensSize, &anonymous,
                                      &UA_TYPES[UA_TYPES_USERTOKENPOLICY]),
                  "user token policy");
            UA_UserTokenPolicy_clear(&anonymous);
            if (endpoint.securityMode == UA_MESSAGESECURITYMODE_SIGNANDENCRYPT &&
                !settings_.users.empty()) {
                UA_UserTokenPolicy user;
                UA_UserTokenPolicy_init(&user);
                user.tokenType = UA_USERTOKENTYPE_USERNAME;
                user.policyId = UA_String_fromChars(("username" + suffix).c_str());
                Check(UA_Array_appendCopy(reinterpret_cast<void **>(&endpoint.userIdentityTokens),
                                          &endpoint.userIdentityTokensSize, &user,
                                          &UA_TYPES[UA_TYPES_USERTOKENPOLICY]),
                      "user token policy");
                UA_UserTokenPolicy_clear(&user);
            }
        }
    }

    void SetAccessControl(UA_ServerConfig *config)
    {
        UA_AccessControl *ac = &config->accessControl;
        if (ac->clear)
            ac->clear(ac);
        std::memset(ac, 0, sizeof *ac);
        ac->context = this;
        ac->activateSession = ActivateSession;
        ac->closeSession = [](UA_Server *, UA_AccessControl *, const UA_NodeId *, void *) {};
        ac->getUserRightsMask = [](UA_Server *, UA_AccessControl *, const UA_NodeId *, void *,
                                   const UA_NodeId *, void *) -> UA_UInt32 { return 0; };
        ac->getUserAccessLevel = UserAccessLevel;
        ac->getUserExecutable = [](UA_Server *, UA_AccessControl *, const UA_NodeId *, void *,
                                   const UA_NodeId *, void *) -> UA_Boolean { return true; };
        ac->getUserExecutableOnObject = [](UA_Server *, UA_AccessControl *, const UA_NodeId *,
                                           void *, const UA_NodeId *, void *, const UA_NodeId *,
                                           void *) -> UA_Boolean { return true; };
        ac->allowAddNode = [](UA_Server *, UA_AccessControl *, const UA_NodeId *, void *,
                              const UA_AddNodesItem *) -> UA_Boolean { return false; };
        ac->allowAddReference = [](UA_Server *, UA_AccessControl *, const UA_NodeId *, void *,
                                   const UA_AddReferencesItem *) -> UA_Boolean { return false; };
        ac->allowDeleteNode = [](UA_Server *, UA_AccessControl *, const UA_NodeId *, void *,
                                 const UA_DeleteNodesItem *) -> UA_Boolean { return false; };
        ac->allowDeleteReference = [](UA_Server *, UA_AccessControl *, const UA_NodeId *, void *,
                                      const UA_DeleteReferencesItem *) -> UA_Boolean {
            return false;
        };
        ac->allowBrowseNode = [](UA_Server *, UA_AccessControl *, const UA_NodeId *, void *,
                                 const UA_NodeId *, void *) -> UA_Boolean { return true; };
        // A subscription moves only to a session of the same user.
        ac->allowTransferSubscription = [](UA_Server *, UA_AccessControl *, const UA_NodeId *,
                                           void *oldContext, const UA_NodeId *,
                                           void *newContext) -> UA_Boolean {
            return oldContext == newContext;
        };
    }

    static UA_StatusCode ActivateSession(UA_Server *, UA_AccessControl *ac,
                                         const UA_EndpointDescription *endpoint,
                                         const UA_ByteString *, const UA_NodeId *,
                                         const UA_ExtensionObject *token, void **sessionContext)
    {
        auto *self = static_cast<OpcuaServer *>(ac->context);
        *sessionContext = nullptr;
        if (token->encoding == UA_EXTENSIONOBJECT_ENCODED_NOBODY)
            return UA_STATUSCODE_GOOD;  // anonymous
        if (token->encoding < UA_EXTENSIONOBJECT_DECODED)
            return UA_STATUSCODE_BADIDENTITYTOKENINVALID;
        const UA_DataType *type = token->content.decoded.type;
        if (type == &UA_TYPES[UA_TYPES_ANONYMOUSIDENTITYTOKEN])
            return UA_STATUSCODE_GOOD;
        if (type != &UA_TYPES[UA_TYPES_USERNAMEIDENTITYTOKEN])
            return UA_STATUSCODE_BADIDENTITYTOKENINVALID;
        if (endpoint == nullptr || endpoint->securityMode != UA_MESSAGESECURITYMODE_SIGNANDENCRYPT)
            return UA_STATUSCODE_BADIDENTITYTOKENREJECTED;
        const auto *user = static_cast<const UA_UserNameIdentityToken *>(token->content.decoded.data);
        const std::string name = ToString(user->userName);
        std::string password(reinterpret_cast<const char *>(user->password.data),
                             user->password.length);
        // An unknown name costs a hash as well, so that the time of the
        // answer does not tell which names exist.
        const UserRecord *match = nullptr;
        const UserRecord *known = nullptr;
        for (const UserRecord &record : self->settings_.users)
            if (record.name == name)
                known = &record;
        if (known == nullptr) {
            UserRecord unknown;
            unknown.iterations = kPasswordIterations;
            CheckPassword(unknown, password);
        } else if (CheckPassword(*known, password)) {
            match = known;
        }
        SecureZeroMemory(&password[0], password.size());
        if (match != nullptr) {
            *sessionContext = const_cast<UserRecord *>(match);
            return UA_STATUSCODE_GOOD;
        }
        PrintError("refused the log-in of user \"" + Printable(name, kUserNameMaxLength) +
                   "\": unknown user or wrong password");
        return UA_STATUSCODE_BADUSERACCESSDENIED;
    }

    Variable *Find(const UA_NodeId *id)
    {
        if (id == nullptr || id->namespaceIndex != 1 || id->identifierType != UA_NODEIDTYPE_STRING)
            return nullptr;
        const auto found = variables_.find(ToString(id->identifier.string));
        return found == variables_.end() ? nullptr : found->second.get();
    }

    // Anyone may read; only a user writes, only the list's variables, and
    // only with --allow-write.
    static UA_Byte UserAccessLevel(UA_Server *, UA_AccessControl *ac, const UA_NodeId *,
                                   void *sessionContext, const UA_NodeId *nodeId, void *)
    {
        auto *self = static_cast<OpcuaServer *>(ac->context);
        UA_Byte level = UA_ACCESSLEVELMASK_READ;
        if (self->settings_.allowWrite && sessionContext != nullptr && self->Find(nodeId))
            level |= UA_ACCESSLEVELMASK_WRITE;
        return level;
    }

    void SetLimits(UA_ServerConfig *config)
    {
        using L = OpcuaLimits;
        config->maxSecureChannels = L::kSecureChannels;
        config->maxSessions = L::kSessions;
        config->maxSessionTimeout = L::kSessionTimeoutMs;
        config->maxNodesPerRead = L::kNodesPerRequest;
        config->maxNodesPerWrite = L::kNodesPerRequest;
        config->maxNodesPerBrowse = L::kNodesPerRequest;
        config->maxNodesPerRegisterNodes = L::kNodesPerRequest;
        config->maxNodesPerTranslateBrowsePathsToNodeIds = L::kNodesPerRequest;
        config->maxNodesPerMethodCall = 10;
        config->maxNodesPerNodeManagement = 0;
        config->maxMonitoredItemsPerCall = L::kNodesPerRequest;
        config->maxReferencesPerNode = L::kNodesPerRequest;
        config->tcpBufSize = L::kChunkBytes;
        config->tcpMaxMsgSize = L::kMessageBytes;
        config->tcpMaxChunks = L::kChunksPerMessage;
        config->maxSubscriptions = L::kSubscriptions;
        config->maxSubscriptionsPerSession = L::kSubscriptionsPerSession;
        config->maxMonitoredItems = L::kMonitoredItems;
        config->maxMonitoredItemsPerSubscription = L::kMonitoredItemsPerSubscription;
        config->maxPublishReqPerSession = L::kPublishRequestsPerSession;
        config->maxRetransmissionQueueSize = 100;
        config->queueSizeLimits = UA_UInt32Range{1, L::kQueueSize};
        const double interval = static_cast<double>(settings_.interval);
        config->samplingIntervalLimits = UA_DurationRange{interval, 24.0 * 3600.0 * 1000.0};
        config->publishingIntervalLimits = UA_DurationRange{interval, 3600.0 * 1000.0};
    }

    // ---- The address space ---------------------------------------------

    void AddNodes()
    {
        UA_ObjectAttributes folder = UA_ObjectAttributes_default;
        folder.displayName = UA_LOCALIZEDTEXT(const_cast<char *>(""), const_cast<char *>("Pelmora"));
        folder.description = UA_LOCALIZEDTEXT(const_cast<char *>(""),
                                              const_cast<char *>("The watch list's values"));
        const UA_NodeId folderId = UA_NODEID_NUMERIC(1, 1);
        Check(UA_Server_addObjectNode(server_, folderId, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                      UA_QUALIFIEDNAME(1, const_cast<char *>("Pelmora")),
                                      UA_NODEID_NUMERIC(0, UA_NS0ID_FOLDERTYPE), folder, nullptr,
                                      nullptr),
              "the Pelmora folder");
        for (const WatchEntry &entry : order_) {
            Variable *variable = variables_.at(entry.label).get();
            UA_VariableAttributes attributes = UA_VariableAttributes_default;
            const std::string description = entry.deviceText + " at " + HexOffset(entry.offset) +
                                            " (" + TypeName(entry.type) + ")";
            attributes.displayName.text = Text(entry.label);
            attributes.description.text = Text(description);
            attributes.dataType = DataTypeOf(entry.type)->typeId;
            attributes.valueRank = UA_VALUERANK_SCALAR;
            attributes.accessLevel = UA_ACCESSLEVELMASK_READ;
            if (settings_.allowWrite)
                attributes.accessLevel |= UA_ACCESSLEVELMASK_WRITE;
            attributes.minimumSamplingInterval = static_cast<double>(settings_.interval);
            UA_DataSource source;
            source.read = ReadValueSource;
            source.write = settings_.allowWrite ? WriteValueSource : nullptr;
            UA_QualifiedName browseName;
            browseName.namespaceIndex = 1;
            browseName.name = Text(entry.label);
            UA_NodeId id;
            id.namespaceIndex = 1;
            id.identifierType = UA_NODEIDTYPE_STRING;
            id.identifier.string = Text(entry.label);
            Check(UA_Server_addDataSourceVariableNode(
                      server_, id, folderId, UA_NODEID_NUMERIC(0, UA_NS0ID_HASCOMPONENT),
                      browseName, UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attributes,
                      source, variable, nullptr),
                  "a variable");
            variable->adding = false;
            if (!entry.unit.empty())
                AddUnit(id, entry);
        }
    }

    // The entry's unit as the variable's EngineeringUnits property: the
    // unit is the display name, with no unit id of a table.
    void AddUnit(const UA_NodeId &variable, const WatchEntry &entry)
    {
        UA_EUInformation unit;
        UA_EUInformation_init(&unit);
        unit.unitId = -1;
        unit.displayName.text = Text(entry.unit);
        unit.description.text = Text(entry.unit);
        UA_VariableAttributes attributes = UA_VariableAttributes_default;
        attributes.displayName = UA_LOCALIZEDTEXT(const_cast<char *>(""),
                                                  const_cast<char *>("EngineeringUnits"));
        attributes.dataType = UA_TYPES[UA_TYPES_EUINFORMATION].typeId;
        attributes.valueRank = UA_VALUERANK_SCALAR;
        attributes.accessLevel = UA_ACCESSLEVELMASK_READ;
        UA_Variant_setScalar(&attributes.value, &unit, &UA_TYPES[UA_TYPES_EUINFORMATION]);
        // A label holds no dot, so this id is no label's.
        const std::string name = entry.label + ".EngineeringUnits";
        UA_NodeId id;
        id.namespaceIndex = 1;
        id.identifierType = UA_NODEIDTYPE_STRING;
        id.identifier.string = Text(name);
        Check(UA_Server_addVariableNode(server_, id, variable, UA_NODEID_NUMERIC(0, UA_NS0ID_HASPROPERTY),
                                        UA_QUALIFIEDNAME(0, const_cast<char *>("EngineeringUnits")),
                                        UA_NODEID_NUMERIC(0, UA_NS0ID_PROPERTYTYPE), attributes,
                                        nullptr, nullptr),
              "a unit");
    }

    // A read of the device, with the time it was taken; a failure as the
    // status that fits, and in the log when it differs from the last one.
    static UA_StatusCode ReadValueSource(UA_Server *server, const UA_NodeId *, void *,
                                         const UA_NodeId *, void *nodeContext,
                                         UA_Boolean includeSourceTimeStamp,
                                         const UA_NumericRange *range, UA_DataValue *value)
    {
        (void)server;
        auto *variable = static_cast<Variable *>(nodeContext);
        if (variable->adding) {
            // The stack reads a new node once, to check its type: a zero of
            // the type, without a call.
            const Value zero;
            return SetValue(variable->entry->type, zero, value);
        }
        if (range != nullptr) {
            value->hasStatus = true;
            value->status = UA_STATUSCODE_BADINDEXRANGEINVALID;
            return UA_STATUSCODE_GOOD;
        }
        const WatchEntry &entry = *variable->entry;
        const Sample sample = ReadEntry(entry);
        if (includeSourceTimeStamp) {
            value->hasSourceTimestamp = true;
            value->sourceTimestamp = UA_DateTime_now();
        }
        if (sample.status != variable->lastStatus) {
            if (sample.status != 0)
                PrintError(entry.label + ": " + sample.failure);
            else
                PrintError(entry.label + ": reads again");
            variable->lastStatus = sample.status;
        }
        if (sample.status != 0) {
            value->hasStatus = true;
            value->status = StatusFor(sample.status);
            return UA_STATUSCODE_GOOD;
        }
        return SetValue(entry.type, sample.value, value);
    }

    static UA_StatusCode SetValue(ValueType type, const Value &v, UA_DataValue *value)
    {
        UA_StatusCode set = UA_STATUSCODE_GOOD;
        switch (type) {
        case ValueType::Byte: {
            const UA_Byte b = static_cast<UA_Byte>(v.integer);
            set = UA_Variant_setScalarCopy(&value->value, &b, &UA_TYPES[UA_TYPES_BYTE]);
            break;
        }
        case ValueType::Short: {
            const UA_Int16 s = static_cast<UA_Int16>(v.integer);
            set = UA_Variant_setScalarCopy(&value->value, &s, &UA_TYPES[UA_TYPES_INT16]);
            break;
        }
        case ValueType::Int: {
            const UA_Int32 i = v.integer;
            set = UA_Variant_setScalarCopy(&value->value, &i, &UA_TYPES[UA_TYPES_INT32]);
            break;
        }
        case ValueType::Float:
            set = UA_Variant_setScalarCopy(&value->value, &v.single, &UA_TYPES[UA_TYPES_FLOAT]);
            break;
        case ValueType::Double:
            set = UA_Variant_setScalarCopy(&value->value, &v.real, &UA_TYPES[UA_TYPES_DOUBLE]);
            break;
        }
        if (set != UA_STATUSCODE_GOOD) {
            value->hasStatus = true;
            value->status = set;
            return UA_STATUSCODE_GOOD;
        }
        value->hasValue = true;
        return UA_STATUSCODE_GOOD;
    }

    // A user's write: a scalar of the variable's own type, written to the
    // device as it is.
    static UA_StatusCode WriteValueSource(UA_Server *server, const UA_NodeId *,
                                          void *sessionContext, const UA_NodeId *,
                                          void *nodeContext, const UA_NumericRange *range,
                                          const UA_DataValue *data)
    {
        (void)server;
        auto *variable = static_cast<Variable *>(nodeContext);
        if (sessionContext == nullptr)
            return UA_STATUSCODE_BADUSERACCESSDENIED;
        if (range != nullptr)
            return UA_STATUSCODE_BADINDEXRANGEINVALID;
        const WatchEntry &entry = *variable->entry;
        const UA_DataType *type = DataTypeOf(entry.type);
        if (!data->hasValue || !UA_Variant_isScalar(&data->value) || data->value.type != type)
            return UA_STATUSCODE_BADTYPEMISMATCH;
        Value v;
        v.type = entry.type;
        switch (entry.type) {
        case ValueType::Byte:
            v.integer = static_cast<signed char>(*static_cast<const UA_Byte *>(data->value.data));
            break;
        case ValueType::Short:
            v.integer = *static_cast<const UA_Int16 *>(data->value.data);
            break;
        case ValueType::Int:
            v.integer = *static_cast<const UA_Int32 *>(data->value.data);
            break;
        case ValueType::Float:
            v.single = *static_cast<const UA_Float *>(data->value.data);
            break;
        case ValueType::Double:
            v.real = *static_cast<const UA_Double *>(data->value.data);
            break;
        }
        try {
            WriteValue(entry.device, entry.offset, v);
        } catch (const LibraryError &error) {
            PrintError(entry.label + ": " + error.what());
            return StatusFor(error.status());
        }
        return UA_STATUSCODE_GOOD;
    }

    // ---- The provider --------------------------------------------------

    void BindProvider()
    {
        const int status = Pelmora_Init();
        bound_ = status == 0;
        if (!bound_)
            PrintError("Pelmora_Init() failed: " + StatusMessage(status) +
                       " The values read BadNoCommunication; it is tried again every second.");
    }

    static void RetryInit(UA_Server *, void *data)
    {
        auto *self = static_cast<OpcuaServer *>(data);
        if (self->bound_)
            return;
        if (Pelmora_Init() == 0) {
            self->bound_ = true;
            PrintError("Pelmora_Init() succeeded: the values are read from the devices");
        }
    }

    const OpcuaSettings &settings_;
    PkiFolder pki_;
    std::vector<WatchEntry> order_;
    std::map<std::string, std::unique_ptr<Variable>> variables_;
    std::string applicationUri_;
    std::vector<std::string> trusted_;
    UA_StatusCode (*verify_)(const UA_CertificateVerification *, const UA_ByteString *) = nullptr;
    static OpcuaServer *cvOwner_;
    UA_Server *server_ = nullptr;
    bool bound_ = false;
};

OpcuaServer *OpcuaServer::cvOwner_ = nullptr;

}  // namespace

void ServeOpcua(const std::vector<WatchEntry> &list, const OpcuaSettings &settings)
{
    OpcuaServer server(list, settings);
    server.Run();
}

}  // namespace pelmora::tool
