// loadConfig on any text, with every inbound, outbound, transport, security and mask of the engine
// registered: a configuration or an error value, never a crash, a leak or an exception out of it.
// "geosite:test" and "geoip:test" rules read small .dat files written at start-up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/config/config.h"

namespace {

// Just enough protobuf to write the two lists.
std::string varint(std::uint64_t v)
{
    std::string out;
    for (; v >= 0x80; v >>= 7)
        out += char(0x80 | (v & 0x7f));
    out += char(v);
    return out;
}
std::string bytesField(unsigned number, std::string_view value)
{
    return varint(number << 3 | 2) + varint(value.size()) + std::string(value);
}
std::string numberField(unsigned number, std::uint64_t value)
{
    return varint(number << 3) + varint(value);
}

std::string domain(unsigned type, std::string_view value, std::string_view attribute = {})
{
    std::string d = numberField(1, type) + bytesField(2, value);
    if (!attribute.empty())
        d += bytesField(3, bytesField(1, attribute));
    return bytesField(2, d);
}

std::string cidr(std::string_view ip, unsigned prefix)
{
    return bytesField(2, bytesField(1, ip) + numberField(2, prefix));
}

// A folder of its own for geosite.dat and geoip.dat, removed at exit.
class AssetDir
{
public:
    AssetDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "engine-config-fuzz.XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        _path = pattern;
        const std::string site =
            bytesField(1, bytesField(1, "test") + domain(0, "keyword") + domain(1, "^ex(a|b)+mple\\.") +
                              domain(2, "example.com", "ads") + domain(3, "full.example.org"));
        const std::string ip =
            bytesField(1, bytesField(1, "test") + cidr(std::string("\x0a\x00\x00\x00", 4), 8) +
                              cidr(std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\0'), 32));
        std::ofstream(_path / "geosite.dat", std::ios::binary) << site;
        std::ofstream(_path / "geoip.dat", std::ios::binary) << ip;
        // Each TLS outbound reads the system's CA bundle, which is no input here and costs thousands of
        // allocations under the sanitizers: an empty one keeps the runs fast.
        std::ofstream(_path / "ca.pem");
        setenv("SSL_CERT_FILE", (_path / "ca.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", _path.c_str(), 1);
    }
    ~AssetDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    AssetDir(const AssetDir&) = delete;
    AssetDir& operator=(const AssetDir&) = delete;

    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const AssetDir assets;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto config = tovra::engine::loadConfig(text, tovra::engine::LoadOptions{assets.path()});
    if (!config && config.error().empty())
        __builtin_trap();  // a refusal says why
    return 0;
}
