// pelmora opcua's PKI folder, the tool's own on Windows:
//   own/cert.der, own/private/key.der   the server's certificate and key
//   trusted/*.der                        client certificates it accepts
//   rejected/*.der                       client certificates it refused
// The server's certificate is self-signed, made at first start; its subject
// alternative names hold the application URI and the host names and
// addresses the server is reached by, and a new one is made when those
// change.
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
    std::string notAfter;    // 2030-01-31 12:00:00 UTC
    std::string error;       // why the file is not a certificate
};

class PkiFolder {
public:
    explicit PkiFolder(std::string root) : root_(std::move(root)) {}
    const std::string &Root() const { return root_; }

    // Makes the folders that are missing (Failure when it cannot).
    void Create() const;

    // The server's certificate and key (DER), made anew when there is none
    // or when its names are not 'names' ("URI:...", "DNS:...", "IP:..."); a
    // line on stderr says so.
    void OwnCertificate(const std::vector<std::string> &names, std::string *certificate,
                        std::string *key) const;

    // The DER bytes of every certificate in trusted/.
    std::vector<std::string> Trusted() const;

    // Stores a refused certificate in rejected/ as "CN_[THUMBPRINT].der",
    // unless it is there already or rejected/ holds kMaxRejected files. The
    // name, or empty when nothing was stored.
    std::string Reject(const std::string &certificate) const;
    static constexpr unsigned kMaxRejected = 100;

    // Moves FILE (a name in rejected/, or a certificate file anywhere,
    // which is then copied) into trusted/; the new file's name. Failure
    // when it is not a certificate.
    std::string Trust(const std::string &file) const;

    std::vector<CertificateInfo> List(const char *folder) const;  // "own", "trusted", "rejected"

private:
    std::string root_;
};

// The facts about DER or PEM bytes (error set when they do not parse).
CertificateInfo DescribeCertificate(const std::string &bytes);

}  // namespace pelmora::tool
