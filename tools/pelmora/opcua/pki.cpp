#include "opcua/pki.h"

#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include "code_page.h"
#include "failure.h"
#include "file.h"
#include "output.h"

namespace pelmora::tool {

namespace {

constexpr unsigned kKeyBits = 2048;
constexpr int kValidDays = 5 * 365;
constexpr std::uint64_t kMaxCertificateBytes = 64 * 1024;

std::string Join(const std::string &folder, const std::string &name)
{
    if (folder.empty() || folder.back() == '\\' || folder.back() == '/')
        return folder + name;
    return folder + "\\" + name;
}

bool Exists(const std::string &path)
{
    return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void MakeFolder(const std::string &path)
{
    if (CreateDirectoryW(Wide(path).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        return;
    throw Failure("cannot make the folder " + path + ": " + LastSystemError());
}

std::string ReadWhole(const std::string &path)
{
    File file = File::OpenForReading(path);
    if (file.Size() > kMaxCertificateBytes)
        throw Failure(path + ": larger than a certificate or key can be");
    std::string bytes(static_cast<std::size_t>(file.Size()), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t got = file.Read(&bytes[done], bytes.size() - done);
        if (got == 0)
            break;
        done += got;
    }
    bytes.resize(done);
    return bytes;
}

void WriteWhole(const std::string &path, const std::string &bytes)
{
    File file = File::Create(path);
    file.Write(bytes.data(), bytes.size());
    file.Close();
}

// The names of the plain files in a folder, in order.
std::vector<std::string> FilesIn(const std::string &folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(Wide(Join(folder, "*")).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(Utf8(found.cFileName, std::wcslen(found.cFileName)));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    std::sort(names.begin(), names.end());
    return names;
}

std::string HexBytes(const unsigned char *bytes, std::size_t length, const char *separator,
                     bool upper)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        if (i > 0)
            text += separator;
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

struct ParsedCertificate {
    mbedtls_x509_crt crt;
    ParsedCertificate() { mbedtls_x509_crt_init(&crt); }
    ~ParsedCertificate() { mbedtls_x509_crt_free(&crt); }
    // 0, or mbedTLS's error.
    int Parse(const std::string &bytes)
    {
        // PEM must end with its zero byte for mbedTLS.
        if (bytes.find("-----BEGIN") != std::string::npos)
            return mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(bytes.c_str()),
                                          bytes.size() + 1);
        return mbedtls_x509_crt_parse_der(&crt, reinterpret_cast<const unsigned char *>(bytes.data()),
                                          bytes.size());
    }
};

std::string ErrorText(int error)
{
    char text[200];
    mbedtls_strerror(error, text, sizeof text);
    return text;
}

// The subject alternative names of a certificate, as OwnCertificate's
// names write them.
std::vector<std::string> NamesOf(const mbedtls_x509_crt &crt)
{
    std::vector<std::string> names;
    for (const mbedtls_x509_sequence *item = &crt.subject_alt_names; item && item->buf.p;
         item = item->next) {
        mbedtls_x509_subject_alternative_name san;
        if (mbedtls_x509_parse_subject_alt_name(&item->buf, &san) != 0)
            continue;
        const mbedtls_x509_buf &raw = san.san.unstructured_name;
        const std::string text(reinterpret_cast<const char *>(raw.p), raw.len);
        if (san.type == MBEDTLS_X509_SAN_DNS_NAME) {
            names.push_back("DNS:" + text);
        } else if (san.type == MBEDTLS_X509_SAN_UNIFORM_RESOURCE_IDENTIFIER) {
            names.push_back("URI:" + text);
        } else if (san.type == MBEDTLS_X509_SAN_IP_ADDRESS && (raw.len == 4 || raw.len == 16)) {
            char address[INET6_ADDRSTRLEN] = {};
            inet_ntop(raw.len == 4 ? AF_INET : AF_INET6, raw.p, address, sizeof address);
            names.push_back(std::string("IP:") + address);
        }
        mbedtls_x509_free_subject_alt_name(&san);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class Random {
public:
    Random()
    {
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        const char personal[] = "pelmora opcua certificate";
        const int failed = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                                                 reinterpret_cast<const unsigned char *>(personal),
                                                 sizeof personal - 1);
        if (failed != 0)
            throw Failure("the random generator cannot start: " + ErrorText(failed));
    }
    ~Random()
    {
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }
    mbedtls_ctr_drbg_context *Context() { return &drbg_; }

private:
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
};

void Check(int result, const char *what)
{
    if (result < 0)
        throw Failure(std::string("cannot make the server's certificate: ") + what + ": " +
                      ErrorText(result));
}

std::string TimeText(std::time_t t)
{
    std::tm parts{};
    gmtime_s(&parts, &t);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &parts);
    return text;
}

// A self-signed certificate for a server and a client of OPC UA: the key
// usages and extended key usages its applications check, the names as
// subject alternative names.
void MakeCertificate(const std::vector<std::string> &names, std::string *certificate,
                     std::string *key)
{
    Random random;
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    mbedtls_x509write_cert crt;
    mbedtls_x509write_crt_init(&crt);
    std::vector<std::unique_ptr<mbedtls_x509_san_list>> list;
    std::vector<std::string> values;
    values.reserve(names.size());
    try {
        Check(mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)), "key");
        Check(mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk), mbedtls_ctr_drbg_random, random.Context(),
                                  kKeyBits, 65537),
              "RSA key");
        mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
        mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
        mbedtls_x509write_crt_set_subject_key(&crt, &pk);
        mbedtls_x509write_crt_set_issuer_key(&crt, &pk);
        char host[256] = "localhost";
        DWORD hostSize = sizeof host;
        GetComputerNameExA(ComputerNameDnsHostname, host, &hostSize);
        std::string subject = std::string("CN=Pelmora OPC UA server@") + host + ",O=Pelmora";
        Check(mbedtls_x509write_crt_set_subject_name(&crt, subject.c_str()), "subject");
        Check(mbedtls_x509write_crt_set_issuer_name(&crt, subject.c_str()), "issuer");
        unsigned char serial[16];
        Check(mbedtls_ctr_drbg_random(random.Context(), serial, sizeof serial), "serial");
        serial[0] &= 0x7F;  // a positive number
        serial[0] |= 0x01;
        Check(mbedtls_x509write_crt_set_serial_raw(&crt, serial, sizeof serial), "serial");
        const std::time_t now = std::time(nullptr);
        Check(mbedtls_x509write_crt_set_validity(&crt, TimeText(now - 24 * 3600).c_str(),
                                                 TimeText(now + std::time_t(kValidDays) * 86400).c_str()),
              "validity");
        Check(mbedtls_x509write_crt_set_basic_constraints(&crt, 0, -1), "basic constraints");
        Check(mbedtls_x509write_crt_set_subject_key_identifier(&crt), "key identifier");
        Check(mbedtls_x509write_crt_set_authority_key_identifier(&crt), "key identifier");
        Check(mbedtls_x509write_crt_set_key_usage(
                  &crt, MBEDTLS_X509_KU_DIGITAL_SIGNATURE | MBEDTLS_X509_KU_NON_REPUDIATION |
                            MBEDTLS_X509_KU_KEY_ENCIPHERMENT | MBEDTLS_X509_KU_DATA_ENCIPHERMENT |
                            MBEDTLS_X509_KU_KEY_CERT_SIGN),
              "key usage");
        mbedtls_asn1_sequence usages[2] = {};
        usages[0].buf.tag = MBEDTLS_ASN1_OID;
        usages[0].buf.p = (unsigned char *)MBEDTLS_OID_SERVER_AUTH;
        usages[0].buf.len = MBEDTLS_OID_SIZE(MBEDTLS_OID_SERVER_AUTH);
        usages[0].next = &usages[1];
        usages[1].buf.tag = MBEDTLS_ASN1_OID;
        usages[1].buf.p = (unsigned char *)MBEDTLS_OID_CLIENT_AUTH;
        usages[1].buf.len = MBEDTLS_OID_SIZE(MBEDTLS_OID_CLIENT_AUTH);
        Check(mbedtls_x509write_crt_set_ext_key_usage(&crt, usages), "extended key usage");

        mbedtls_x509_san_list *previous = nullptr;
        for (const std::string &name : names) {
            auto item = std::make_unique<mbedtls_x509_san_list>();
            std::memset(item.get(), 0, sizeof *item);
            const std::size_t colon = name.find(':');
            const std::string type = name.substr(0, colon);
            const std::string value = name.substr(colon + 1);
            if (type == "IP") {
                unsigned char address[16];
                if (inet_pton(AF_INET, value.c_str(), address) == 1)
                    values.push_back(std::string(reinterpret_cast<char *>(address), 4));
                else if (inet_pton(AF_INET6, value.c_str(), address) == 1)
                    values.push_back(std::string(reinterpret_cast<char *>(address), 16));
                else
                    continue;
                item->node.type = MBEDTLS_X509_SAN_IP_ADDRESS;
            } else {
                values.push_back(value);
                item->node.type = type == "DNS" ? MBEDTLS_X509_SAN_DNS_NAME
                                                : MBEDTLS_X509_SAN_UNIFORM_RESOURCE_IDENTIFIER;
            }
            item->node.san.unstructured_name.p =
                reinterpret_cast<unsigned char *>(&values.back()[0]);
            item->node.san.unstructured_name.len = values.back().size();
            if (previous)
                previous->next = item.get();
            previous = item.get();
            list.push_back(std::move(item));
        }
        if (!list.empty())
            Check(mbedtls_x509write_crt_set_subject_alternative_name(&crt, list.front().get()),
                  "subject alternative names");

        std::vector<unsigned char> buffer(16384);
        int length = mbedtls_x509write_crt_der(&crt, buffer.data(), buffer.size(),
                                               mbedtls_ctr_drbg_random, random.Context());
        Check(length, "certificate");
        certificate->assign(reinterpret_cast<char *>(buffer.data() + buffer.size() - length),
                            static_cast<std::size_t>(length));
        length = mbedtls_pk_write_key_der(&pk, buffer.data(), buffer.size());
        Check(length, "key");
        key->assign(reinterpret_cast<char *>(buffer.data() + buffer.size() - length),
                    static_cast<std::size_t>(length));
        mbedtls_platform_zeroize(buffer.data(), buffer.size());
    } catch (...) {
        mbedtls_x509write_crt_free(&crt);
        mbedtls_pk_free(&pk);
        throw;
    }
    mbedtls_x509write_crt_free(&crt);
    mbedtls_pk_free(&pk);
}

// A file name from a certificate's common name: letters, digits and . _ - @
// (anything else becomes _), at most 64 characters, so that the name needs
// no quoting on a command line.
std::string SafeName(const std::string &subject)
{
    std::string name;
    const std::size_t cn = subject.find("CN=");
    if (cn != std::string::npos) {
        for (std::size_t i = cn + 3; i < subject.size() && subject[i] != ',' && name.size() < 64;
             ++i) {
            const char c = subject[i];
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' ||
                            c == '@';
            name += ok ? c : '_';
        }
    }
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    return name.empty() ? "certificate" : name;
}

}  // namespace

CertificateInfo DescribeCertificate(const std::string &bytes)
{
    CertificateInfo info;
    ParsedCertificate parsed;
    const int failed = parsed.Parse(bytes);
    if (failed != 0) {
        info.error = "not a certificate (" + ErrorText(failed) + ")";
        return info;
    }
    const mbedtls_x509_crt &crt = parsed.crt;
    char subject[512];
    if (mbedtls_x509_dn_gets(subject, sizeof subject, &crt.subject) > 0)
        info.subject = subject;
    unsigned char sha1[20];
    mbedtls_sha1(crt.raw.p, crt.raw.len, sha1);
    info.thumbprint = HexBytes(sha1, sizeof sha1, "", true);
    unsigned char sha256[32];
    mbedtls_sha256(crt.raw.p, crt.raw.len, sha256, 0);
    info.sha256 = HexBytes(sha256, sizeof sha256, ":", true);
    char notAfter[40];
    std::snprintf(notAfter, sizeof notAfter, "%04d-%02d-%02d %02d:%02d:%02d UTC",
                  crt.valid_to.year, crt.valid_to.mon, crt.valid_to.day, crt.valid_to.hour,
                  crt.valid_to.min, crt.valid_to.sec);
    info.notAfter = notAfter;
    return info;
}

void PkiFolder::Create() const
{
    MakeFolder(root_);
    for (const char *sub : {"own", "own\\private", "trusted", "rejected"})
        MakeFolder(Join(root_, sub));
}

void PkiFolder::OwnCertificate(const std::vector<std::string> &names, std::string *certificate,
                               std::string *key) const
{
    std::vector<std::string> wanted = names;
    std::sort(wanted.begin(), wanted.end());
    const std::string certificateFile = Join(root_, "own\\cert.der");
    const std::string keyFile = Join(root_, "own\\private\\key.der");
    std::string reason = "none was there";
    if (Exists(certificateFile) && Exists(keyFile)) {
        *certificate = ReadWhole(certificateFile);
        *key = ReadWhole(keyFile);
        ParsedCertificate parsed;
        mbedtls_pk_context pk;
        mbedtls_pk_init(&pk);
        Random random;
        const bool keyParses =
            mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char *>(key->data()),
                                 key->size(), nullptr, 0, mbedtls_ctr_drbg_random,
                                 random.Context()) == 0;
        mbedtls_pk_free(&pk);
        if (parsed.Parse(*certificate) != 0 || !keyParses) {
            reason = "the one there does not parse";
        } else {
            const std::vector<std::string> had = NamesOf(parsed.crt);
            if (had == wanted)
                return;
            reason = "the one there was for ";
            for (std::size_t i = 0; i < had.size(); ++i)
                reason += (i ? ", " : "") + had[i];
        }
    }
    MakeCertificate(names, certificate, key);
    WriteWhole(keyFile, *key);
    WriteWhole(certificateFile, *certificate);
    std::string line = "made the server's certificate " + certificateFile + " for ";
    for (std::size_t i = 0; i < names.size(); ++i)
        line += (i ? ", " : "") + names[i];
    PrintError(line + " (" + reason + ")");
}

std::vector<std::string> PkiFolder::Trusted() const
{
    std::vector<std::string> certificates;
    const std::string folder = Join(root_, "trusted");
    for (const std::string &name : FilesIn(folder)) {
        std::string bytes;
        try {
            bytes = ReadWhole(Join(folder, name));
        } catch (const Failure &failure) {
            PrintError(std::string("skipped a trusted certificate: ") + failure.what());
            continue;
        }
        const CertificateInfo info = DescribeCertificate(bytes);
        if (!info.error.empty()) {
            PrintError("skipped " + Join(folder, name) + ": " + info.error);
            continue;
        }
        certificates.push_back(bytes);
    }
    return certificates;
}

std::string PkiFolder::Reject(const std::string &certificate) const
{
    const CertificateInfo info = DescribeCertificate(certificate);
    if (!info.error.empty())
        return std::string();
    const std::string folder = Join(root_, "rejected");
    const std::string name = SafeName(info.subject) + "_[" + info.thumbprint + "].der";
    const std::vector<std::string> there = FilesIn(folder);
    if (std::find(there.begin(), there.end(), name) != there.end() ||
        there.size() >= kMaxRejected)
        return std::string();
    try {
        WriteWhole(Join(folder, name), certificate);
    } catch (const Failure &) {
        return std::string();
    }
    return name;
}

std::string PkiFolder::Trust(const std::string &file) const
{
    std::string source = file;
    bool fromRejected = false;
    if (file.find_first_of("\\/:") == std::string::npos) {
        const std::string inRejected = Join(Join(root_, "rejected"), file);
        if (Exists(inRejected)) {
            source = inRejected;
            fromRejected = true;
        }
    }
    const std::string bytes = ReadWhole(source);
    const CertificateInfo info = DescribeCertificate(bytes);
    if (!info.error.empty())
        throw Failure(source + " is " + info.error);
    Create();
    const std::string name = SafeName(info.subject) + "_[" + info.thumbprint + "].der";
    const std::string target = Join(Join(root_, "trusted"), name);
    // Stored as DER, the form the server loads.
    ParsedCertificate parsed;
    parsed.Parse(bytes);
    WriteWhole(target, std::string(reinterpret_cast<const char *>(parsed.crt.raw.p),
                                   parsed.crt.raw.len));
    if (fromRejected && !DeleteFileW(Wide(source).c_str()))
        throw Failure("trusted " + target + ", but cannot remove " + source + ": " +
                      LastSystemError());
    return name;
}

std::vector<CertificateInfo> PkiFolder::List(const char *folder) const
{
    std::vector<CertificateInfo> list;
    const std::string path = Join(root_, folder);
    for (const std::string &name : FilesIn(path)) {
        CertificateInfo info;
        try {
            info = DescribeCertificate(ReadWhole(Join(path, name)));
        } catch (const Failure &failure) {
            info.error = failure.what();
        }
        info.file = name;
        list.push_back(info);
    }
    return list;
}

}  // namespace pelmora::tool
