// pelmora opcua serve's certificates: the server's own, chosen at the start
// and never replaced while it runs, and the clients': those in trusted/ are
// accepted, a refused one is kept in rejected/ for 'pelmora opcua trust',
// unless it is a trusted one out of its dates, which trusting again cannot
// help. A client's application URI must be the one its certificate names.
#pragma once

#include <string>
#include <vector>

#include <open62541.h>

#include "opcua/pki.h"
#include "serve/formats.h"

namespace pelmora::tool {

// The application URI of the server on this computer.
std::string ServerApplicationUri();

// The names the server's certificate holds for a listen address: the
// application URI, the computer's name, on a loopback or any address
// localhost and 127.0.0.1 (and ::1 for IPv6), and the address itself when
// it is another.
std::vector<std::string> ServerCertificateNames(const ListenAddress &listen);

class CertificateStore {
public:
    explicit CertificateStore(const PkiFolder &pki) : pki_(pki) {}

    // The server's pair for the listen address: the stored one, with a
    // warning when it does not name the address; a new one, in memory,
    // when there is none (StoreNew writes it, once the server listens).
    void Own(const ListenAddress &listen, std::string *certificate, std::string *key);
    void StoreNew(const std::string &certificate, const std::string &key);

    // The trust list of trusted/ in the stack's check, with 'verify' in
    // place of its verifyCertificate (the trust list's own is kept for
    // Verify).
    void LoadTrustList(UA_CertificateVerification *cv,
                       UA_StatusCode (*verify)(const UA_CertificateVerification *,
                                               const UA_ByteString *));
    // The trust list's check; on a refusal trusted\ is read again (a
    // certificate may have been trusted since the start), and a certificate
    // still refused is stored in rejected/ unless it is a trusted one.
    UA_StatusCode Verify(const UA_CertificateVerification *cv, const UA_ByteString *certificate);

    // BadCertificateUriInvalid, logged, unless the certificate names the
    // URI the client gave.
    static UA_StatusCode VerifyUri(const UA_ByteString *certificate, const UA_String *uri);

private:
    const PkiFolder &pki_;
    std::vector<std::string> trusted_;
    UA_StatusCode (*trustList_)(const UA_CertificateVerification *, const UA_ByteString *) = nullptr;
    UA_StatusCode (*verify_)(const UA_CertificateVerification *, const UA_ByteString *) = nullptr;
    bool evictionLogged_ = false;
    bool made_ = false;
    std::vector<std::string> names_;
};

}  // namespace pelmora::tool
