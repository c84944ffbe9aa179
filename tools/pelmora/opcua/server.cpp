/*
 * Runs an open62541 server for one watch list, from configuration to shutdown. The set-up happens
 * in a fixed order: certificate and key, security policies, endpoints, login tokens and limits all
 * go into one config, which is then handed to the stack. Only after that come the nodes, the
 * listening port and the storing of a new certificate. A helper thread then ends the serving loop
 * through an atomic flag. The device provider is bound separately, so the server runs even while
 * the provider cannot be reached, and one flag remembers whether it must be released.
 */
#include "opcua/server.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <open62541.h>

#include "access.h"
#include "commands/common.h"
#include "opcua/access_control.h"
#include "opcua/address_space.h"
#include "opcua/callbacks.h"
#include "opcua/certificate_store.h"
#include "opcua/pki.h"
#include "opcua/session_limits.h"
#include "opcua/stack.h"
#include "opcua/ua.h"
#include "output.h"
#include "pelmora.h"
#include "pelmora_opcua_build.h"
#include "pelmora_tool_version.h"

namespace pelmora::tool {

namespace {

using ua::Check;

// The URI of the namespace of the list's variables, the same on every
// computer, so that a client's configuration moves with the list.
constexpr const char *kNamespaceUri = "urn:pelmora:opcua:watch-list";

// Call Run() once per object: server_ and bound_ describe that single run, and the destructor
// undoes it, also when Run() leaves by an exception.
class OpcuaServer {
public:
    OpcuaServer(const std::vector<WatchEntry> &list, const OpcuaSettings &settings)
        : settings_(settings),
          pki_(settings.pki),
          space_(list, settings.allowWrite, settings.interval),
          access_(settings.users, settings.allowWrite),
          certificates_(pki_)
    {
    }

    // The server goes first, while the members its callbacks point to still exist; they are
    // destroyed only after this body. Pelmora_Uninit() follows only a Pelmora_Init() that
    // succeeded.
    ~OpcuaServer()
    {
        // Null when Run() threw before the server was created.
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

        const std::string applicationUri = ServerApplicationUri();
        std::string certificate, key;
        certificates_.Own(listen, &certificate, &key);

        UA_ServerConfig config;
        // The stack's set-up functions expect a zeroed config, and the logger is put in before the
        // first of them so that their messages go to it too.
        std::memset(&config, 0, sizeof config);
        config.logging = &ua::logger;
        Check(UA_ServerConfig_setBasics_withPort(&config, static_cast<UA_UInt16>(listen.port)),
              "the server's set-up");
        // Another program may not take over the port while this one has it.
        config.tcpReuseAddr = false;
        // The default URL list is freed and replaced by a single entry, so the server listens on
        // the chosen address only. The config owns the new array, which is why it comes from the
        // stack's allocator.
        UA_Array_delete(config.serverUrls, config.serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
        config.serverUrls = UA_String_new();
        *config.serverUrls = UA_String_fromChars(url.c_str());
        config.serverUrlsSize = 1;

        // Each string here is cleared before it is replaced, since the config owns its strings and
        // the earlier value would leak. OPC UA clients compare this URI with the one in the
        // server's certificate, so the two must agree.
        UA_String_clear(&config.applicationDescription.applicationUri);
        config.applicationDescription.applicationUri = UA_String_fromChars(applicationUri.c_str());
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
        UA_String_clear(&config.buildInfo.buildNumber);
        config.buildInfo.buildNumber = UA_String_fromChars(PELMORA_TOOL_VERSION);
        // Converts seconds since 1970 to the stack's 100 ns ticks: a build time of 1 adds
        // 10,000,000 ticks to the Unix epoch.
        config.buildInfo.buildDate =
            UA_DATETIME_UNIX_EPOCH + UA_DateTime(PELMORA_OPCUA_BUILD_TIME) * UA_DATETIME_SEC;

        // The callbacks get the address of parts_, so it and everything it points to must outlive
        // the server; as members they do.
        parts_.space = &space_;
        parts_.access = &access_;
        parts_.certificates = &certificates_;
        parts_.sessions = &sessions_;
        parts_.everySecond = [this] { RetryInit(); };
        SetCallbacks(&config, &parts_);

        UA_ByteString certificateBytes = ua::Bytes(certificate);
        UA_ByteString keyBytes = ua::Bytes(key);
        Check(UA_ServerConfig_addSecurityPolicyNone(&config, &certificateBytes), "security policy");
        Check(UA_ServerConfig_addSecurityPolicyBasic256Sha256(&config, &certificateBytes, &keyBytes),
              "security policy Basic256Sha256");
        Check(UA_ServerConfig_addSecurityPolicyAes128Sha256RsaOaep(&config, &certificateBytes,
                                                                   &keyBytes),
              "security policy Aes128_Sha256_RsaOaep");
        // The copy must be taken before the wipe on the next line: StoreNew() needs the key once
        // the port is open, and would otherwise be handed zeros.
        std::string storedKey = key;
        SecureZeroMemory(&key[0], key.size());
        if (settings_.insecure)
            Check(UA_ServerConfig_addEndpoint(&config, UA_SECURITY_POLICY_NONE_URI,
                                              UA_MESSAGESECURITYMODE_NONE),
                  "endpoint");
        // Each policy but None gets one endpoint, always signed and encrypted; sign-only is not
        // offered. With the insecure setting on that makes three endpoints, without it two.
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
        // A second guard beside SetTokens(), which offers no user name on an unencrypted endpoint.
        config.allowNonePolicyPassword = false;
        // Must come after the endpoints were added, because it rewrites the tokens of those
        // already in the config.
        SetTokens(&config);
        SetLimits(&config);

        // The server takes over the config's contents here, so later changes to the local variable
        // would not reach it.
        server_ = UA_Server_newWithConfig(&config);
        if (server_ == nullptr)
            throw Failure("cannot create the OPC UA server");
        BindProvider();
        AddNodesAndTimers(server_);
        // Node management is refused for every session: no limit of it to
        // state.
        UA_Server_deleteNode(server_, UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERCAPABILITIES_OPERATIONLIMITS_MAXNODESPERNODEMANAGEMENT),
                             true);

        // The stack logs why a bind failed and fails to start; nothing is
        // stored then.
        if (UA_Server_run_startup(server_) != UA_STATUSCODE_GOOD) {
            // The throw skips the wipe further down, so this path needs its own.
            SecureZeroMemory(&storedKey[0], storedKey.size());
            throw Failure("cannot listen on " + host + ":" + std::to_string(listen.port) +
                          " (the port is in use, or the address is not this machine's)");
        }
        pelmora_ua_set_namespace1(server_, kNamespaceUri);
        certificates_.StoreNew(certificate, storedKey);
        SecureZeroMemory(&storedKey[0], storedKey.size());
        // Printed only once the port is open, so a program that starts this one can take the line
        // as its sign to connect. The flush matters when stdout is a pipe, where the line would
        // otherwise sit in the buffer.
        std::fputs((shown + "\n").c_str(), stdout);
        std::fflush(stdout);

        // Ctrl+C or the duration's end stops the loop, from a thread of its
        // own.
        const UntilStopped until(settings_.duration);
        std::atomic<bool> running{true};
        // Wait() is asked again every 100 ms until it returns false; clearing the flag then lets
        // the serving loop end after its current iteration.
        std::thread stopper([&] {
            while (running && until.Wait(100)) {
            }
            running = false;
        });
        while (running)
            UA_Server_run_iterate(server_, true);
        // The loop ends only when the stopper has cleared the flag, so this join returns at once.
        // It must still happen, since destroying a joinable thread terminates the program.
        stopper.join();
        UA_Server_run_shutdown(server_);
    }

private:
    // Anonymous everywhere; a user name only on the encrypted endpoints, so
    // that a password never crosses a channel in the clear.
    void SetTokens(UA_ServerConfig *config)
    {
        for (std::size_t i = 0; i < config->endpointsSize; ++i) {
            UA_EndpointDescription &endpoint = config->endpoints[i];
            UA_Array_delete(endpoint.userIdentityTokens, endpoint.userIdentityTokensSize,
                            &UA_TYPES[UA_TYPES_USERTOKENPOLICY]);
            // Reset after the delete, because the append below grows the array from this pointer
            // and size.
            endpoint.userIdentityTokens = nullptr;
            endpoint.userIdentityTokensSize = 0;
            // The stack matches a token to its policy by the policy's name
            // ending in "#" and the name of the channel's security policy.
            const std::string uri = ua::ToString(endpoint.securityPolicyUri);
            // A policy URI ending in #Basic256Sha256 gives "-sign+encrypt#Basic256Sha256", so the
            // anonymous policy is named "anonymous-sign+encrypt#Basic256Sha256". A URI without "#"
            // adds nothing, as substr() at the string's end is empty.
            const std::string suffix =
                (endpoint.securityMode == UA_MESSAGESECURITYMODE_NONE ? "-none" : "-sign+encrypt") +
                uri.substr(uri.find('#') == std::string::npos ? uri.size() : uri.find('#'));
            auto offer = [&](UA_UserTokenType type, const char *name) {
                UA_UserTokenPolicy policy;
                UA_UserTokenPolicy_init(&policy);
                policy.tokenType = type;
                policy.policyId = UA_String_fromChars((name + suffix).c_str());
                // Appends a deep copy and may move the array, hence the pointer to the pointer;
                // the local policy still owns its name and is cleared afterwards.
                Check(UA_Array_appendCopy(reinterpret_cast<void **>(&endpoint.userIdentityTokens),
                                          &endpoint.userIdentityTokensSize, &policy,
                                          &UA_TYPES[UA_TYPES_USERTOKENPOLICY]),
                      "user token policy");
                UA_UserTokenPolicy_clear(&policy);
            };
            offer(UA_USERTOKENTYPE_ANONYMOUS, "anonymous");
            // With an empty user list no endpoint offers a login by name.
            if (endpoint.securityMode == UA_MESSAGESECURITYMODE_SIGNANDENCRYPT &&
                !settings_.users.empty())
                offer(UA_USERTOKENTYPE_USERNAME, "username");
        }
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
        // Zero means "no limit" to the stack and refuses nothing by itself; Run() deletes the node
        // that would publish it.
        config->maxNodesPerNodeManagement = 0;
        config->maxMonitoredItemsPerCall = L::kNodesPerRequest;
        config->maxReferencesPerNode = L::kNodesPerRequest;
        config->tcpBufSize = L::kChunkBytes;
        // With full chunks the 2 MiB size limit is reached in the 33rd chunk, before the 64-chunk
        // limit; the latter stops messages cut into many small chunks.
        config->tcpMaxMsgSize = L::kMessageBytes;
        config->tcpMaxChunks = L::kChunksPerMessage;
        // The total binds before the per-session limit does: ten sessions with ten subscriptions
        // each use up all 100, though 30 sessions may be open.
        config->maxSubscriptions = L::kSubscriptions;
        config->maxSubscriptionsPerSession = L::kSubscriptionsPerSession;
        config->maxMonitoredItems = L::kMonitoredItems;
        config->maxMonitoredItemsPerSubscription = L::kMonitoredItemsPerSubscription;
        config->maxPublishReqPerSession = L::kPublishRequestsPerSession;
        config->maxRetransmissionQueueSize = 100;
        config->queueSizeLimits = UA_UInt32Range{1, L::kQueueSize};
        const double interval = static_cast<double>(settings_.interval);
        // The stack moves a client's request into these ranges. With the default interval of 10,
        // sampling lies between 10 ms and a day, publishing between 10 ms and an hour.
        config->samplingIntervalLimits = UA_DurationRange{interval, 24.0 * 3600.0 * 1000.0};
        config->publishingIntervalLimits = UA_DurationRange{interval, 3600.0 * 1000.0};
    }

    // ---- The provider --------------------------------------------------

    void BindProvider()
    {
        const int status = Pelmora_Init();
        // A failure is reported but does not stop the start; RetryInit() carries on from this
        // flag.
        bound_ = status == 0;
        if (!bound_)
            PrintError("Pelmora_Init() failed: " + StatusMessage(status) +
                       " The values read BadNoCommunication; it is tried again every second.");
    }

    void RetryInit()
    {
        // Keeps successful Pelmora_Init() calls to one, matching the single Pelmora_Uninit() in
        // the destructor.
        if (bound_)
            return;
        // A failed retry stays silent, or the same message would appear every second.
        if (Pelmora_Init() == 0) {
            bound_ = true;
            PrintError("Pelmora_Init() succeeded: the values are read from the devices");
        }
    }

    // A reference, not a copy: the caller's settings must outlive this object.
    const OpcuaSettings &settings_;
    // Members are built in this order, and certificates_ is constructed from pki_, so pki_ must
    // stay declared before it.
    PkiFolder pki_;
    AddressSpace space_;
    AccessControl access_;
    CertificateStore certificates_;
    SessionLimits sessions_;
    ServerParts parts_;
    UA_Server *server_ = nullptr;
    bool bound_ = false;
};

}  // namespace

void ServeOpcua(const std::vector<WatchEntry> &list, const OpcuaSettings &settings)
{
    // A local object, so its destructor cleans up before a Failure from Run() reaches the caller.
    OpcuaServer server(list, settings);
    server.Run();
}

}  // namespace pelmora::tool
