// pelmora opcua certs DIR: the certificates of pelmora opcua serve's PKI
// folder, with what identifies them.
#include <memory>

#include "cli.h"
#include "commands/opcua.h"
#include "opcua/certificate_store.h"
#include "opcua/pki.h"
#include "serve/formats.h"
#include "output.h"

namespace pelmora::tool {

namespace {

const char kOpcuaCertsDetails[] =
    "For own\\ (the server's certificate), trusted\\ and rejected\\, each certificate's file "
    "name, subject, SHA-1 thumbprint (as OPC UA clients show it), SHA-256 fingerprint and end "
    "of validity. Compare the server's thumbprint with what a client shows before trusting the "
    "server there.\n\n"
    "--renew makes the server a new certificate and key, for the names of --address (the "
    "address pelmora opcua serve listens on, default 127.0.0.1), and keeps the old pair beside "
    "them as own\\cert-STAMP.der and own\\private\\key-STAMP.der. Every client must trust "
    "the new certificate; the server itself never replaces its certificate.";

// An empty address means that none was given. The default is filled in by Renew and not here, so
// that the callback can tell whether --address was used.
struct CertsOptions {
    std::string pki;
    bool renew = false;
    std::string address;
};

// Gathers the text of all three folders and prints it once at the end, so an exception on the way
// leaves no partial list on the output.
void List(const PkiFolder &folder)
{
    std::string text;
    for (const char *part : {"own", "trusted", "rejected"}) {
        std::vector<CertificateInfo> list = folder.List(part);
        text += std::string(part) + ":\n";
        if (list.empty())
            text += "  (none)\n";
        for (const CertificateInfo &info : list) {
            text += "  " + info.file + "\n";
            // A certificate with an error is listed with its file name and that error alone; the
            // listing goes on with the next one.
            if (!info.error.empty()) {
                text += "    " + info.error + "\n";
                continue;
            }
            text += "    subject     " + info.subject + "\n";
            text += "    thumbprint  " + info.thumbprint + "\n";
            text += "    sha256      " + info.sha256 + "\n";
            text += "    valid until " + info.notAfter + "\n";
        }
    }
    Print(text);
}

// Turns the address into the names for the certificate, lets the folder replace the pair, then
// reads the folder again to report the new thumbprint.
void Renew(const PkiFolder &folder, const std::string &address)
{
    std::string text = address.empty() ? "127.0.0.1" : address;
    // An address alone, or with a port, which does not matter here.
    const bool bracketed = !text.empty() && text.front() == '[';
    if ((bracketed && text.back() == ']') || (!bracketed && text.find(':') == std::string::npos))
        text += ":1";
    ListenAddress listen;
    try {
        listen = ParseListenAddress(text);
    } catch (const BadInput &bad) {
        // Thrown again with the option's name in front, since the parser's message does not come
        // from a --listen here.
        throw BadInput(std::string("--address: ") + bad.what());
    }
    const std::vector<std::string> names = ServerCertificateNames(listen);
    const std::string kept = folder.Renew(names);
    std::string line = "made the server's certificate " + folder.OwnFile() + " for ";
    for (std::size_t i = 0; i < names.size(); ++i)
        line += (i ? ", " : "") + names[i];
    // An empty result of Renew means that there was no earlier certificate to keep.
    line += kept.empty() ? std::string(" (none was there)")
                         : "; the old one is kept as " + kept + ", its key beside it";
    // Listed after the renewal, so that the thumbprint is the new certificate's. The folder can
    // also hold certificates kept from earlier renewals, hence the choice by file name; if
    // cert.der is not in the list, the thumbprint line is left out.
    const std::vector<CertificateInfo> own = folder.List("own");
    for (const CertificateInfo &info : own)
        if (info.file == "cert.der")
            line += "\nthumbprint  " + info.thumbprint;
    Print(line + "\n");
}

}  // namespace

void SetupOpcuaCerts(CommandLine &line, CLI::App &opcua)
{
    auto options = std::make_shared<CertsOptions>();
    CLI::App *command = line.Add(opcua, "certs", "List the certificates of a PKI folder, or renew the server's.",
                                 "pelmora opcua certs DIR [--renew [--address ADDR]]",
                                 kOpcuaCertsDetails);
    command->add_option("DIR", options->pki, "PKI folder")->required();
    command->add_flag("--renew", options->renew,
                      "Make the server a new certificate, keeping the old one");
    command->add_option("--address", options->address,
                        "The address the new certificate is for (default 127.0.0.1)")
        ->type_name("ADDR");
    command->callback([options] {
        const PkiFolder folder(options->pki);
        // Without --renew the address would have no effect, so it is refused instead of being
        // ignored.
        if (!options->address.empty() && !options->renew)
            throw BadInput("--address goes with --renew");
        if (options->renew)
            Renew(folder, options->address);
        else
            List(folder);
    });
}

}  // namespace pelmora::tool
