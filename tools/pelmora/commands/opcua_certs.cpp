// pelmora opcua certs DIR: the certificates of pelmora opcua serve's PKI
// folder, with what identifies them.
#include <memory>

#include "cli.h"
#include "commands/opcua.h"
#include "opcua/pki.h"
#include "output.h"

namespace pelmora::tool {

namespace {

const char kOpcuaCertsDetails[] =
    "For own\\ (the server's certificate), trusted\\ and rejected\\, each certificate's file "
    "name, subject, SHA-1 thumbprint (as OPC UA clients show it), SHA-256 fingerprint and end "
    "of validity. Compare the server's thumbprint with what a client shows before trusting the "
    "server there.";

}  // namespace

void SetupOpcuaCerts(CommandLine &line, CLI::App &opcua)
{
    auto pki = std::make_shared<std::string>();
    CLI::App *command = line.Add(opcua, "certs", "List the certificates of a PKI folder.",
                                 "pelmora opcua certs DIR", kOpcuaCertsDetails);
    command->add_option("DIR", *pki, "PKI folder")->required();
    command->callback([pki] {
        const PkiFolder folder(*pki);
        std::string text;
        for (const char *part : {"own", "trusted", "rejected"}) {
            std::vector<CertificateInfo> list = folder.List(part);
            text += std::string(part) + ":\n";
            if (list.empty())
                text += "  (none)\n";
            for (const CertificateInfo &info : list) {
                text += "  " + info.file + "\n";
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
    });
}

}  // namespace pelmora::tool
