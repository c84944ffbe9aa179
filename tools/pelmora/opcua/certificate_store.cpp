/*
 * Decides which certificate the server shows and which clients it accepts. At the start Own loads
 * or makes the server's pair, and StoreNew writes a made one; LoadTrustList puts the caller's
 * function in the stack's check, and that function leads back to Verify. Verify asks the stack's
 * own trust list first, reloads the folder if it has changed, and only then logs the refusal and
 * keeps the certificate. LoadTrustList must run before Verify, which needs the list and the
 * function pointers it saves.
 */
#include "opcua/certificate_store.h"

#include <windows.h>

#include <algorithm>
#include <chrono>

#include "opcua/ua.h"
#include "output.h"

namespace pelmora::tool {

namespace {

std::string ComputerName()
{
    // The array starts as localhost, the name left to use when the call writes nothing.
    char computer[256] = "localhost";
    DWORD size = sizeof computer;
    GetComputerNameExA(ComputerNameDnsHostname, computer, &size);
    return computer;
}

std::string Joined(const std::vector<std::string> &names)
{
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i ? ", " : "") + names[i];
    return text;
}

}  // namespace

std::string ServerApplicationUri()
{
    return "urn:" + ComputerName() + ":pelmora:opcua";
}

std::vector<std::string> ServerCertificateNames(const ListenAddress &listen)
{
    std::vector<std::string> names = {"URI:" + ServerApplicationUri(), "DNS:" + ComputerName()};
    const bool any = listen.address == "0.0.0.0" || listen.address == "::";
    if (IsLoopback(listen) || any) {
        names.push_back("DNS:localhost");
        names.push_back("IP:127.0.0.1");
        if (listen.ipv6)
            names.push_back("IP:::1");
    }
    if (!any && listen.address != "127.0.0.1" && listen.address != "::1")
        names.push_back("IP:" + listen.address);
    return names;
}

void CertificateStore::Own(const ListenAddress &listen, std::string *certificate, std::string *key)
{
    names_ = ServerCertificateNames(listen);
    std::vector<std::string> had;
    if (!pki_.LoadOwn(certificate, key, &had)) {
        PkiFolder::MakeOwn(names_, certificate, key);
        made_ = true;
        return;
    }
    std::vector<std::string> wanted = names_;
    // Both lists are sorted so that the comparison ignores order; names_ itself keeps its order
    // for the messages.
    std::sort(wanted.begin(), wanted.end());
    std::sort(had.begin(), had.end());
    if (had != wanted)
        PrintError("warning: the server's certificate " + pki_.OwnFile() + " is for " +
                   Joined(had) + ", not " + Joined(names_) +
                   ": clients that check the address may refuse it. 'pelmora opcua certs " +
                   pki_.Root() + " --renew --address " + HostText(listen) +
                   "' makes a new one and keeps this one beside it; every client must then "
                   "trust the new one.");
}

void CertificateStore::StoreNew(const std::string &certificate, const std::string &key)
{
    if (!made_)
        return;
    // Cleared before the attempt, so a pair that could not be stored is not tried again.
    made_ = false;
    try {
        pki_.StoreOwn(certificate, key);
    } catch (const Failure &failure) {
        // Another server on the same folder may have stored its own first:
        // this one keeps serving with the pair it has, and changes nothing.
        PrintError(std::string("warning: the server's certificate is not stored: ") +
                   failure.what());
        return;
    }
    PrintError("made the server's certificate " + pki_.OwnFile() + " for " + Joined(names_) +
               " (none was there)");
}

void CertificateStore::LoadTrustList(UA_CertificateVerification *cv,
                                     UA_StatusCode (*verify)(const UA_CertificateVerification *,
                                                             const UA_ByteString *))
{
    if (cv->clear)
        cv->clear(cv);
    trusted_ = pki_.Trusted();
    std::vector<UA_ByteString> list;
    for (std::string &bytes : trusted_)
        list.push_back(ua::Bytes(bytes));
    ua::Check(UA_CertificateVerification_Trustlist(cv, list.data(), list.size(), nullptr, 0,
                                                   nullptr, 0),
              "trust list");
    cv->logging = &ua::logger;
    // Taken after Trustlist has set it and before it is replaced below; taken later it would be
    // the caller's function, and Verify would call itself without end. A reload passes the same
    // verify_ and so repeats the exchange.
    trustList_ = cv->verifyCertificate;
    verify_ = verify;
    cv->verifyCertificate = verify;
}

UA_StatusCode CertificateStore::Verify(const UA_CertificateVerification *cv,
                                       const UA_ByteString *certificate)
{
    UA_StatusCode result = trustList_(cv, certificate);
    if (result == UA_STATUSCODE_GOOD)
        return result;
    // Trusted reads the files in order of name, so two readings of an unchanged folder compare
    // equal and the list is rebuilt only after a change.
    if (pki_.Trusted() != trusted_) {
        try {
            // The stack hands over a const pointer, but the reload has to change the struct behind
            // it, hence the const_cast. If the reload fails, result still holds the first refusal.
            LoadTrustList(const_cast<UA_CertificateVerification *>(cv), verify_);
            result = trustList_(cv, certificate);
        } catch (const Failure &failure) {
            PrintError(failure.what());
        }
        if (result == UA_STATUSCODE_GOOD)
            return result;
    }
    const std::string bytes = ua::FromBytes(*certificate);
    const CertificateInfo info = DescribeCertificate(bytes);
    const std::string who =
        info.subject.empty() ? std::string("(unreadable)") : ua::Printable(info.subject, 200);
    bool trusted = false;
    // Compared as DER, so a certificate kept in trusted/ as PEM still matches the one the client
    // sent.
    for (const std::string &bytes : trusted_)
        trusted = trusted || (info.error.empty() && DescribeCertificate(bytes).der == info.der);
    if (trusted && (info.expired || info.notYetValid)) {
        PrintError("refused the client certificate " + who + " (" + UA_StatusCode_name(result) +
                   "): it is trusted, but " +
                   (info.expired ? "it expired on " + info.notAfter
                                 : "it is valid only from " + info.notBefore) +
                   "; the client needs a new certificate, which pelmora opcua trust then "
                   "accepts");
        return result;
    }
    bool evicted = false;
    const std::string stored = pki_.Reject(bytes, &evicted);
    std::string line = "refused the client certificate " + who + " (" + UA_StatusCode_name(result) + ")";
    if (!stored.empty())
        line += "; stored as rejected\\" + stored + ", which pelmora opcua trust moves to trusted\\";
    else
        line += "; not stored in rejected\\";
    PrintError(line);
    // Logged once per store: with the folder full, each new refusal evicts again and would repeat
    // the line.
    if (evicted && !evictionLogged_) {
        evictionLogged_ = true;
        PrintError("rejected\\ holds " + std::to_string(PkiFolder::kMaxRejected) +
                   " certificates: the oldest are removed to make room for new ones");
    }
    return result;
}

UA_StatusCode CertificateStore::VerifyUri(const UA_ByteString *certificate, const UA_String *uri)
{
    const CertificateInfo info = DescribeCertificate(ua::FromBytes(*certificate));
    const std::string wanted = "URI:" + ua::ToString(*uri);
    if (info.error.empty() &&
        std::find(info.names.begin(), info.names.end(), wanted) != info.names.end())
        return UA_STATUSCODE_GOOD;
    // Any client may send a certificate with its session, over None too:
    // one line per window, with the count of the others.
    static std::chrono::steady_clock::time_point lastLine{};
    static unsigned unlogged = 0;
    const auto now = std::chrono::steady_clock::now();
    // With a line at 0 s, refusals at 3 s and 7 s are only counted, and one at 12 s is logged with
    // "and 2 such sessions" and starts the count anew. Counted refusals are reported by the next
    // line, not by a timer.
    if (now - lastLine < std::chrono::seconds(10)) {
        ++unlogged;
        return UA_STATUSCODE_BADCERTIFICATEURIINVALID;
    }
    lastLine = now;
    const std::string more =
        unlogged == 0 ? std::string()
                      : " (and " + std::to_string(unlogged) + " such sessions refused before, unlogged)";
    unlogged = 0;
    std::string named;
    // rfind from position 0 tests for the prefix only; substr(4) then drops "URI:".
    for (const std::string &name : info.names)
        if (name.rfind("URI:", 0) == 0)
            named += (named.empty() ? "" : ", ") + ua::Printable(name.substr(4), 200);
    PrintError("refused the session of " +
               (info.subject.empty() ? std::string("(unreadable)") : ua::Printable(info.subject, 200)) +
               " (BadCertificateUriInvalid): the client says it is " +
               ua::Printable(ua::ToString(*uri), 200) + ", its certificate is for " +
               (named.empty() ? std::string("no application URI") : named) + more);
    return UA_STATUSCODE_BADCERTIFICATEURIINVALID;
}

}  // namespace pelmora::tool
