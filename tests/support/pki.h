#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovra::test {

// A throw-away test CA and one EC P-256 leaf for peer.test, localhost, 127.0.0.1, ::1 and `moreNames`,
// written to dir: ca.crt, server.key, server.crt, fullchain.crt (leaf then CA), and expired.crt: the same
// chain with a leaf of the same key whose validity ended a day ago.
struct TestPki
{
    std::filesystem::path caCert, serverKey, serverCert, fullChain, expiredChain;
};
TestPki makeTestPki(const std::filesystem::path& dir, const std::vector<std::string>& moreNames = {});

}  // namespace tovra::test
