// pelmora opcua's PKI folder, the tool's own on Windows:
//   own/cert.der, own/private/key.der   the server's certificate and key
//   trusted/*.der                        client certificates it accepts
//   rejected/*.der                       client certificates it refused
// The server's certificate is self-signed, made at the first start; its
// subject alternative names hold the application URI and the host names
// and addresses the server is reached by. It is the user's: never replaced
// but by 'pelmora opcua certs DIR --renew', which keeps the old pair beside
// the new one. Every file name the folder gets is made here, from the
// certificate's thumbprint and a common name reduced to letters, digits and
// _ - @, never one a client chose, and never one Windows takes for a
// device.
#pragma once

#include <string>
#include <vector>

namespace pelmora::tool {

// A certificate file in trusted/ or rejected/, with what identifies it.
struct CertificateInfo {
    std::string file;        // the name in its folder
    std::string subject;     // "CN=..., O=..."; empty when it does not parse
    std::string thumbprint;  // SHA-1 in upper-case hexadecimal, as OPC UA shows it
    std::string sha256;      // SHA-256, colon-separated pairs
    std::string notBefore;   // 2025-01-31 12:00:00 UTC
    std::string notAfter;
    bool expired = false;      // now past notAfter
    bool notYetValid = false;  // now before notBefore
    std::vector<std::string> names;  // "URI:...", "DNS:...", "IP:...", sorted
    std::string der;         // the certificate's DER bytes
    std::string error;       // why the file is not a certificate
};

class PkiFolder {
public:
    explicit PkiFolder(std::string root) : root_(std::move(root)) {}
    const std::string &Root() const { return root_; }

    // Makes the folders that are missing (Failure when it cannot).
    void Create() const;

    // The server's certificate and key (DER) as stored, and the names the
    // certificate holds: false when own\ holds neither file; Failure when
    // one is missing or does not parse.
    bool LoadOwn(std::string *certificate, std::string *key, std::vector<std::string> *names) const;
    // A new pair for the names ("URI:...", "DNS:...", "IP:..."), in memory.
    static void MakeOwn(const std::vector<std::string> &names, std::string *certificate,
                        std::string *key);
    // Stores a pair where none is (Failure when one is there, or it cannot);
    // the key's file readable by its owner only.
    void StoreOwn(const std::string &certificate, const std::string &key) const;
    // A new pair for the names; the old one, if any, kept as
    // own\cert-STAMP.der and own\private\key-STAMP.der, whose names are
    // returned ("" when there was none).
    std::string Renew(const std::vector<std::string> &names) const;
    std::string OwnFile() const;

    // The DER bytes of every certificate in trusted/.
    std::vector<std::string> Trusted() const;

    // Stores a refused certificate in rejected/ as "CN_[THUMBPRINT].der"
    // unless it is there already; when rejected/ holds kMaxRejected files,
    // the oldest are removed first (*evicted then true). The name, once the
    // file is there with these bytes; empty when nothing was stored.
    std::string Reject(const std::string &certificate, bool *evicted) const;
    static constexpr unsigned kMaxRejected = 100;

    // Moves FILE (a name in rejected/, or a certificate file anywhere,
    // which is then copied) into trusted/ as DER; the new file's name.
    // Failure when it is not a certificate, names a device, or the file
    // could not be stored.
    std::string Trust(const std::string &file) const;

    std::vector<CertificateInfo> List(const char *folder) const;  // "own", "trusted", "rejected"

private:
    std::string root_;
};

// The facts about DER or PEM bytes (error set when they do not parse).
CertificateInfo DescribeCertificate(const std::string &bytes);

// True when Windows opens a file of this name (a path's last part) as a
// device: CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, CLOCK$, in any
// letter case, with any extension or trailing blanks.
bool IsDeviceName(const std::string &name);

// The file name a certificate gets: "CN_[THUMBPRINT].der".
std::string CertificateFileName(const CertificateInfo &info);

}  // namespace pelmora::tool
