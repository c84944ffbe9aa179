// pelmora opcua trust DIR FILE: a client certificate that pelmora opcua
// serve refused, accepted from now on.
#include <memory>

#include "cli.h"
#include "commands/opcua.h"
#include "opcua/pki.h"
#include "output.h"

namespace pelmora::tool {

namespace {

const char kOpcuaTrustDetails[] =
    "FILE is the name of a certificate in DIR\\rejected\\ (as 'pelmora opcua certs DIR' lists "
    "it), which is moved to DIR\\trusted\\, or the path of a client's certificate file (DER or "
    "PEM) anywhere, which is copied there, as DER. Its name there is made from its common name "
    "and thumbprint, never taken from FILE. A name Windows reads as a device (CON, NUL, COM1, "
    "...) is refused. A running server takes it at the client's next connection.";

struct TrustOptions {
    std::string pki;
    std::string file;
};

}  // namespace

void SetupOpcuaTrust(CommandLine &line, CLI::App &opcua)
{
    auto options = std::make_shared<TrustOptions>();
    CLI::App *command = line.Add(opcua, "trust", "Trust a client certificate.",
                                 "pelmora opcua trust DIR FILE", kOpcuaTrustDetails);
    command->add_option("DIR", options->pki, "PKI folder")->required();
    command->add_option("FILE", options->file, "Certificate in rejected\\, or a file")->required();
    command->callback([options] {
        const std::string name = PkiFolder(options->pki).Trust(options->file);
        Print("trusted\\" + name + "\n");
    });
}

}  // namespace pelmora::tool
