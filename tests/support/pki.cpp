#include "tests/support/pki.h"

#include <stdexcept>

#include "tests/support/process.h"

namespace tovra::test {

TestPki makeTestPki(const std::filesystem::path& dir, const std::vector<std::string>& moreNames)
{
    const auto d = dir.string() + "/";
    std::string names = "DNS:peer.test,DNS:localhost,IP:127.0.0.1,IP:::1";
    for (const auto& name : moreNames)
        names += ",DNS:" + name;
    writeFile(dir / "leaf-ext.cnf",
              "basicConstraints=CA:FALSE\n"
              "keyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName=" + names + "\n");
    const std::string script =
        "set -e; cd '" + d + "';"
        "openssl ecparam -name prime256v1 -genkey -noout -out ca.key;"
        "openssl req -x509 -new -key ca.key -sha256 -days 30 -subj '/CN=Tovra Test CA' -out ca.crt;"
        "openssl ecparam -name prime256v1 -genkey -noout -out server.key;"
        "openssl req -new -key server.key -subj '/CN=peer.test' -out server.csr;"
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -sha256 "
        "-extfile leaf-ext.cnf -out server.crt;"
        "cat server.crt ca.crt > fullchain.crt";
    const auto result = runProgram({"sh", "-c", script});
    if (result.status != 0)
        throw std::runtime_error("test PKI: " + result.output);
    return {dir / "ca.crt", dir / "server.key", dir / "server.crt", dir / "fullchain.crt"};
}

}  // namespace tovra::test
