/*
 * Makes, reads and files the certificates of a folder with own, trusted and rejected parts, using
 * mbedTLS for the cryptography and Win32 for files. DescribeCertificate turns DER or PEM bytes
 * into a CertificateInfo, by which the PkiFolder methods judge client certificates. The server's
 * pair goes from MakeCertificate through StoreOwn, which does not overwrite, and comes back
 * through LoadOwn; Renew first moves the old pair aside. A client's certificate enters rejected
 * through Reject and moves to trusted through Trust, under a file name made from its subject and
 * thumbprint.
 */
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
// The most ReadWhole takes: a file of 65536 bytes is read, one of 65537 is refused before memory
// is set aside for it.
constexpr std::uint64_t kMaxCertificateBytes = 64 * 1024;

std::string Join(const std::string &folder, const std::string &name)
{
    // An empty folder gives the bare name, not one with a leading backslash, which would mean the
    // root of the drive.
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
    // Makes one level only, so a parent has to come before its children, as in Create. A folder
    // already there counts as success, which lets Create be called again and again.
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
    // One Read may return less than was asked for, so the loop goes on until the size is reached
    // or a read gives 0; a file that shrank meanwhile yields just the bytes it had.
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

// The plain files of a folder, each with its time of last change, in the
// order the folder lists them.
std::vector<std::pair<std::string, std::uint64_t>> PlainFiles(const std::string &folder)
{
    std::vector<std::pair<std::string, std::uint64_t>> files;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(Wide(Join(folder, "*")).c_str(), &found);
    // A folder that is missing or cannot be listed counts as empty, without an error; Trusted then
    // returns no certificates and Reject finds nothing to evict.
    if (search == INVALID_HANDLE_VALUE)
        return files;
    do {
        // The two 32-bit halves of the file time make one number, so that FilesByAge can compare
        // ages with a plain <.
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            files.emplace_back(Utf8(found.cFileName, std::wcslen(found.cFileName)),
                               (std::uint64_t(found.ftLastWriteTime.dwHighDateTime) << 32) |
                                   found.ftLastWriteTime.dwLowDateTime);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return files;
}

// The names of the plain files in a folder, in order.
std::vector<std::string> FilesIn(const std::string &folder)
{
    std::vector<std::string> names;
    for (auto &file : PlainFiles(folder))
        names.push_back(std::move(file.first));
    // Sorted, so that two readings of an unchanged folder give the same list;
    // CertificateStore::Verify compares such readings to see whether trusted has changed.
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

// Owns one mbedTLS certificate and frees it on each way out, exceptions included. It must not be
// copied: both copies would free the same memory.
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

// The subject alternative names of a certificate, as MakeCertificate's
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

// The random source for making keys, serials and signatures. Seeding leaves drbg_ with a pointer
// to entropy_, so the object must stay where it was made, and the destructor frees drbg_ first.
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
    // Only negative results are errors: the functions that write DER return the positive length of
    // what they wrote.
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
    // The name list built below points into these strings. The reserve keeps push_back from moving
    // them, which would leave earlier items pointing at freed memory.
    values.reserve(names.size());
    try {
        Check(mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)), "key");
        Check(mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk), mbedtls_ctr_drbg_random, random.Context(),
                                  kKeyBits, 65537),
              "RSA key");
        mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
        mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
        // The same key and, below, the same name for subject and issuer make the certificate
        // self-signed. crt keeps only a pointer to pk, so pk must live until the certificate is
        // written.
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
        // Keeps the first byte from being zero, so that the number always has its full 16 bytes:
        // 0x80 is 0x00 after the line above and 0x01 after this one.
        serial[0] |= 0x01;
        Check(mbedtls_x509write_crt_set_serial_raw(&crt, serial, sizeof serial), "serial");
        const std::time_t now = std::time(nullptr);
        // Valid from a day before now, so that a client whose clock is some hours behind does not
        // find it not yet valid, to 1825 days after now.
        Check(mbedtls_x509write_crt_set_validity(&crt, TimeText(now - 24 * 3600).c_str(),
                                                 TimeText(now + std::time_t(kValidDays) * 86400).c_str()),
              "validity");
        // 0 and -1: not a certificate authority, and no limit on a path length. The signing bit
        // among the key usages below goes with the certificate being signed by its own key.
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
            // Split at the first colon only: "IP:::1" gives IP and ::1, and a URI keeps the colons
            // inside it.
            const std::size_t colon = name.find(':');
            const std::string type = name.substr(0, colon);
            const std::string value = name.substr(colon + 1);
            if (type == "IP") {
                // The certificate wants the raw bytes of an address, not its text. The length is
                // given outright since the bytes may hold zeros, as 7F 00 00 01 does. Text that is
                // neither IPv4 nor IPv6 is left out of the certificate without an error.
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
        // mbedTLS writes DER at the end of the buffer and returns its length: 1000 bytes in the
        // 16384 begin at offset 15384, which is what the assign works out.
        int length = mbedtls_x509write_crt_der(&crt, buffer.data(), buffer.size(),
                                               mbedtls_ctr_drbg_random, random.Context());
        Check(length, "certificate");
        certificate->assign(reinterpret_cast<char *>(buffer.data() + buffer.size() - length),
                            static_cast<std::size_t>(length));
        length = mbedtls_pk_write_key_der(&pk, buffer.data(), buffer.size());
        Check(length, "key");
        key->assign(reinterpret_cast<char *>(buffer.data() + buffer.size() - length),
                    static_cast<std::size_t>(length));
        // The buffer last held the private key. Unlike a plain memset, the call is not dropped by
        // the compiler because the memory is freed next.
        mbedtls_platform_zeroize(buffer.data(), buffer.size());
    } catch (...) {
        mbedtls_x509write_crt_free(&crt);
        mbedtls_pk_free(&pk);
        throw;
    }
    mbedtls_x509write_crt_free(&crt);
    mbedtls_pk_free(&pk);
}

// A file name from a certificate's common name: letters, digits and _ - @
// (anything else, the dot too, becomes _), at most 64 characters, so that
// the name needs no quoting on a command line and has no extension of its
// own; a name that begins as a device's does ("COM1_x", "nul") gets a prefix.
std::string SafeName(const std::string &subject)
{
    std::string name;
    const std::size_t cn = subject.find("CN=");
    if (cn != std::string::npos) {
        // Takes the text after CN= up to the next comma: "CN=My client.1,O=x" becomes
        // "My_client_1".
        for (std::size_t i = cn + 3; i < subject.size() && subject[i] != ','; ++i) {
            const char c = subject[i];
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '@';
            name += ok ? c : '_';
        }
    }
    if (name.size() > 64)
        name.resize(64);
    // A certificate with no common name, or an empty one, still needs a file name; the thumbprint
    // added by CertificateFileName tells such certificates apart.
    if (name.empty())
        name = "certificate";
    const std::size_t word = name.find_first_of("_-@");
    if (IsDeviceName(name.substr(0, word)))
        name = "cert_" + name;
    return name;
}

// The plain files of a folder with their times of last change, oldest first.
std::vector<std::pair<std::string, std::uint64_t>> FilesByAge(const std::string &folder)
{
    std::vector<std::pair<std::string, std::uint64_t>> files = PlainFiles(folder);
    std::sort(files.begin(), files.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    return files;
}

// True when the folder lists the file under this very name and it holds
// these bytes: what a write to a device, which also "succeeds", is not.
bool Stored(const std::string &folder, const std::string &name, const std::string &bytes)
{
    const std::vector<std::string> there = FilesIn(folder);
    if (std::find(there.begin(), there.end(), name) == there.end())
        return false;
    try {
        return ReadWhole(Join(folder, name)) == bytes;
    } catch (const Failure &) {
        return false;
    }
}

// A new file that only its owner may read or write (its own ACL, not the
// folder's), with the bytes; Failure when it exists or cannot be written.
void WriteNewPrivate(const std::string &path, const std::string &bytes)
{
    HANDLE token = nullptr;
    // Room for a TOKEN_USER and the SID behind it, which is at most 68 bytes long. sid below
    // points into this buffer, so it must live until the file is made.
    std::vector<unsigned char> user(256);
    DWORD size = 0;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        throw Failure("cannot read this process's user: " + LastSystemError());
    const BOOL got = GetTokenInformation(token, TokenUser, user.data(),
                                         static_cast<DWORD>(user.size()), &size);
    CloseHandle(token);
    if (!got)
        throw Failure("cannot read this process's user: " + LastSystemError());
    PSID sid = reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid;
    // ACCESS_ALLOWED_ACE already includes the first four bytes of the SID, so the sum is four more
    // than needed: a 28-byte SID gives 8 + 12 + 28 = 48.
    std::vector<unsigned char> aclBytes(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    ACL *acl = reinterpret_cast<ACL *>(aclBytes.data());
    SECURITY_DESCRIPTOR descriptor;
    // One entry, all rights for the user, and no other; SE_DACL_PROTECTED keeps the folder's
    // inheritable entries from being added. The descriptor goes in with CreateFileW, so there is
    // no moment at which the file has wider rights.
    if (!InitializeAcl(acl, static_cast<DWORD>(aclBytes.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor, sid, FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        throw Failure("cannot make the key file's permissions: " + LastSystemError());
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
    // CREATE_NEW makes the existence check and the creation one step: of two servers storing at
    // once, one gets the file and the other a Failure. Share mode 0 keeps others from opening it
    // while it is being written.
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw Failure("cannot make " + path + ": " + LastSystemError());
    DWORD written = 0;
    const BOOL wrote = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    const BOOL flushed = wrote && FlushFileBuffers(file);
    CloseHandle(file);
    // A part-written key is removed: left there, it would block the next CREATE_NEW and make
    // LoadOwn throw.
    if (!wrote || !flushed || written != bytes.size()) {
        DeleteFileW(Wide(path).c_str());
        throw Failure("cannot write " + path + ": " + LastSystemError());
    }
}

// A new file with the bytes; Failure when it exists or cannot be written.
void WriteNew(const std::string &path, const std::string &bytes)
{
    HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw Failure("cannot make " + path + ": " + LastSystemError());
    DWORD written = 0;
    const BOOL wrote = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    if (!wrote || written != bytes.size()) {
        DeleteFileW(Wide(path).c_str());
        throw Failure("cannot write " + path + ": " + LastSystemError());
    }
}

std::string TimeStamp()
{
    SYSTEMTIME now;
    GetSystemTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04u%02u%02u-%02u%02u%02u", now.wYear, now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond);
    return text;
}

std::string TimeOf(const mbedtls_x509_time &t)
{
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", t.year, t.mon, t.day,
                  t.hour, t.min, t.sec);
    return text;
}

}  // namespace

// Reports bad bytes through error and not by throwing; the other fields are then not filled in, so
// callers must test error first. Hashes and der are taken from the parsed certificate, so the PEM
// and the DER form of one certificate give the same thumbprint and der.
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
    // A subject that does not fit in 512 bytes gives a negative result and leaves info.subject
    // empty; the file name then begins with "certificate".
    if (mbedtls_x509_dn_gets(subject, sizeof subject, &crt.subject) > 0)
        info.subject = subject;
    unsigned char sha1[20];
    mbedtls_sha1(crt.raw.p, crt.raw.len, sha1);
    info.thumbprint = HexBytes(sha1, sizeof sha1, "", true);
    unsigned char sha256[32];
    mbedtls_sha256(crt.raw.p, crt.raw.len, sha256, 0);
    info.sha256 = HexBytes(sha256, sizeof sha256, ":", true);
    info.notBefore = TimeOf(crt.valid_from);
    info.notAfter = TimeOf(crt.valid_to);
    info.expired = mbedtls_x509_time_is_past(&crt.valid_to) != 0;
    info.notYetValid = mbedtls_x509_time_is_future(&crt.valid_from) != 0;
    info.names = NamesOf(crt);
    info.der.assign(reinterpret_cast<const char *>(crt.raw.p), crt.raw.len);
    return info;
}

bool IsDeviceName(const std::string &name)
{
    // Windows takes a device name for the device whatever its extension, case or trailing blanks,
    // so these are evened out first: "nul.der" becomes NUL and "com1 .txt" becomes COM1.
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == ':'))
        stem.pop_back();
    for (char &c : stem)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    for (const char *device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"})
        if (stem == device)
            return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '0' && stem[3] <= '9';
}

std::string CertificateFileName(const CertificateInfo &info)
{
    // The thumbprint makes the name the same for the same certificate, which Reject uses to spot
    // one it already has.
    return SafeName(info.subject) + "_[" + info.thumbprint + "].der";
}

void PkiFolder::Create() const
{
    MakeFolder(root_);
    for (const char *sub : {"own", "own\\private", "trusted", "rejected"})
        MakeFolder(Join(root_, sub));
}

std::string PkiFolder::OwnFile() const
{
    return Join(root_, "own\\cert.der");
}

bool PkiFolder::LoadOwn(std::string *certificate, std::string *key,
                        std::vector<std::string> *names) const
{
    const std::string certificateFile = OwnFile();
    const std::string keyFile = Join(root_, "own\\private\\key.der");
    const bool hasCertificate = Exists(certificateFile), hasKey = Exists(keyFile);
    // Neither file means there is no pair yet, and false tells the caller to make one; one without
    // the other is a Failure, so nothing is made over what is left.
    if (!hasCertificate && !hasKey)
        return false;
    const std::string renew = "; 'pelmora opcua certs " + root_ +
                              " --renew' makes a new pair and keeps this one beside it";
    if (!hasCertificate || !hasKey)
        throw Failure((hasKey ? certificateFile : keyFile) + " is missing, though " +
                      (hasKey ? keyFile : certificateFile) + " is there" + renew);
    *certificate = ReadWhole(certificateFile);
    *key = ReadWhole(keyFile);
    ParsedCertificate parsed;
    if (parsed.Parse(*certificate) != 0)
        throw Failure(certificateFile + " is not a certificate" + renew);
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    Random random;
    const bool keyParses =
        mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char *>(key->data()), key->size(),
                             nullptr, 0, mbedtls_ctr_drbg_random, random.Context()) == 0;
    // Results are kept in flags so that pk is freed before the throws below. The pair check
    // compares the certificate's public key with the private one, which catches files from two
    // different pairs.
    const bool pairs = keyParses && mbedtls_pk_check_pair(&parsed.crt.pk, &pk, mbedtls_ctr_drbg_random,
                                                          random.Context()) == 0;
    mbedtls_pk_free(&pk);
    if (!keyParses)
        throw Failure(keyFile + " is not a private key" + renew);
    if (!pairs)
        throw Failure(keyFile + " is not the key of " + certificateFile + renew);
    *names = NamesOf(parsed.crt);
    return true;
}

void PkiFolder::MakeOwn(const std::vector<std::string> &names, std::string *certificate,
                        std::string *key)
{
    MakeCertificate(names, certificate, key);
}

void PkiFolder::StoreOwn(const std::string &certificate, const std::string &key) const
{
    Create();
    const std::string keyFile = Join(root_, "own\\private\\key.der");
    // The key goes first and outside the try: when one is already there, the Failure leaves it
    // alone. Past this line the key is the one just written, and it is deleted if the certificate
    // cannot be written, since LoadOwn refuses a key without its certificate.
    WriteNewPrivate(keyFile, key);
    try {
        WriteNew(OwnFile(), certificate);
    } catch (...) {
        DeleteFileW(Wide(keyFile).c_str());
        throw;
    }
}

std::string PkiFolder::Renew(const std::vector<std::string> &names) const
{
    Create();
    std::string certificate, key;
    // Made before the old files are touched, so a failure in making it leaves the old pair in
    // place.
    MakeCertificate(names, &certificate, &key);
    std::string kept;
    const std::string certificateFile = OwnFile();
    const std::string keyFile = Join(root_, "own\\private\\key.der");
    if (Exists(certificateFile) || Exists(keyFile)) {
        const std::string stamp = TimeStamp();
        const std::string oldCertificate = Join(root_, "own\\cert-" + stamp + ".der");
        const std::string oldKey = Join(root_, "own\\private\\key-" + stamp + ".der");
        // Flag 0: an existing file is not replaced, so a second renewal within the same second
        // fails and does not lose the pair kept by the first.
        if (Exists(certificateFile) &&
            !MoveFileExW(Wide(certificateFile).c_str(), Wide(oldCertificate).c_str(), 0))
            throw Failure("cannot keep " + certificateFile + " as " + oldCertificate + ": " +
                          LastSystemError());
        if (Exists(keyFile) && !MoveFileExW(Wide(keyFile).c_str(), Wide(oldKey).c_str(), 0)) {
            // Read before the move back, which could change the last error. The move back puts the
            // certificate under its usual name again, beside the key that did not move.
            const std::string reason = LastSystemError();
            MoveFileExW(Wide(oldCertificate).c_str(), Wide(certificateFile).c_str(), 0);
            throw Failure("cannot keep " + keyFile + " as " + oldKey + ": " + reason);
        }
        kept = oldCertificate;
    }
    StoreOwn(certificate, key);
    SecureZeroMemory(&key[0], key.size());
    return kept;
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
            // One bad file is reported and passed over, so it does not shut out the clients whose
            // certificates are good.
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

std::string PkiFolder::Reject(const std::string &certificate, bool *evicted) const
{
    *evicted = false;
    const CertificateInfo info = DescribeCertificate(certificate);
    if (!info.error.empty())
        return std::string();
    const std::string folder = Join(root_, "rejected");
    const std::string name = CertificateFileName(info);
    std::vector<std::pair<std::string, std::uint64_t>> there = FilesByAge(folder);
    // One already there is not written again, so its time stays that of the first refusal, and
    // nothing is evicted for it.
    for (const auto &file : there)
        if (file.first == name)
            return Stored(folder, name, info.der) ? name : std::string();
    // The newest refusals are the ones someone is about to trust.
    for (std::size_t i = 0; there.size() - i >= kMaxRejected; ++i) {
        // Leaves room below the limit for the new file: with kMaxRejected files there the oldest
        // goes, with two more than that the three oldest go. The break stops at the end of the
        // list.
        DeleteFileW(Wide(Join(folder, there[i].first)).c_str());
        *evicted = true;
        if (i + 1 == there.size())
            break;
    }
    try {
        WriteWhole(Join(folder, name), info.der);
    } catch (const Failure &) {
        return std::string();
    }
    return Stored(folder, name, info.der) ? name : std::string();
}

std::string PkiFolder::Trust(const std::string &file) const
{
    // The colon counts as a separator too, so "C:x.der" is a path and not a name to look for in
    // rejected.
    const std::size_t slash = file.find_last_of("\\/:");
    const std::string last = slash == std::string::npos ? file : file.substr(slash + 1);
    if (IsDeviceName(last))
        throw Failure(file + " names a device of Windows, not a certificate file");
    std::string source = file;
    bool fromRejected = false;
    if (slash == std::string::npos) {
        const std::string folder = Join(root_, "rejected");
        // A bare name is looked for in rejected first, by exact name, case included; only if it is
        // not there is it taken as a file of the current folder.
        const std::vector<std::string> there = FilesIn(folder);
        if (std::find(there.begin(), there.end(), file) != there.end()) {
            source = Join(folder, file);
            fromRejected = true;
        }
    }
    const CertificateInfo info = DescribeCertificate(ReadWhole(source));
    if (!info.error.empty())
        throw Failure(source + " is " + info.error);
    Create();
    const std::string name = CertificateFileName(info);
    const std::string folder = Join(root_, "trusted");
    // Stored as DER, the form the server loads.
    WriteWhole(Join(folder, name), info.der);
    if (!Stored(folder, name, info.der))
        throw Failure("cannot store " + Join(folder, name) + ": the file is not there afterwards");
    // Removed only after the copy in trusted was read back, and only from rejected: a file given
    // by path stays where it is.
    if (fromRejected && !DeleteFileW(Wide(source).c_str()))
        throw Failure("trusted " + Join(folder, name) + ", but cannot remove " + source + ": " +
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
        // Set after the assignment above, which replaces the whole struct. A file that could not
        // be read stays in the list with its error.
        info.file = name;
        list.push_back(info);
    }
    return list;
}

}  // namespace pelmora::tool
