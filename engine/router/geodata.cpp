// geosite.dat: GeoSiteList { repeated GeoSite entry = 1 }
//   GeoSite { string country_code = 1; repeated Domain domain = 2 }
//   Domain { Type type = 1 (0 plain, 1 regex, 2 domain, 3 full); string value = 2; repeated Attribute
//   attribute = 3 } Attribute { string key = 1; bool bool_value = 2; int64 int_value = 3 }
// geoip.dat: GeoIPList { repeated GeoIP entry = 1 }
//   GeoIP { string country_code = 1; repeated CIDR cidr = 2; bool reverse_match = 3 }
//   CIDR { bytes ip = 1; uint32 prefix = 2 }

#include "engine/router/geodata.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "engine/common/regular_file.h"

namespace tovra::engine {
namespace {

// Far above the public lists (a few MiB each); a file beyond it is not one of ours.
constexpr std::uintmax_t kGeoFileLimit = std::uintmax_t(256) << 20;

struct Malformed : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Just enough protobuf: walks the fields of one message.
class Fields
{
public:
    explicit Fields(std::string_view data) : _d(data) {}

    // Next field; false at the end. Throws Malformed.
    bool next()
    {
        if (_d.empty())
            return false;
        std::uint64_t key = varint();
        number = unsigned(key >> 3);
        switch (key & 7) {
        case 0:
            value = varint();
            bytes = {};
            break;
        case 1: skip(8); break;
        case 2: {
            std::uint64_t n = varint();
            if (n > _d.size())
                throw Malformed("truncated");
            bytes = _d.substr(0, n);
            _d.remove_prefix(n);
            break;
        }
        case 5: skip(4); break;
        default: throw Malformed("bad wire type");
        }
        return true;
    }

    unsigned number = 0;
    std::uint64_t value = 0;
    std::string_view bytes;

private:
    std::uint64_t varint()
    {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (_d.empty())
                throw Malformed("truncated");
            auto b = std::uint8_t(_d.front());
            _d.remove_prefix(1);
            v |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80))
                return v;
        }
        throw Malformed("bad varint");
    }
    void skip(std::size_t n)
    {
        if (n > _d.size())
            throw Malformed("truncated");
        _d.remove_prefix(n);
        bytes = {};
    }

    std::string_view _d;
};

bool sameCode(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The entry (GeoSite or GeoIP message) whose country_code is `code`, or empty.
std::optional<std::string_view> findEntry(std::string_view list, std::string_view code)
{
    Fields top(list);
    while (top.next()) {
        if (top.number != 1)
            continue;
        Fields entry(top.bytes);
        while (entry.next())
            if (entry.number == 1) {
                if (sameCode(entry.bytes, code))
                    return top.bytes;
                break;
            }
    }
    return std::nullopt;
}

bool hasAttribute(std::string_view domain, std::string_view attribute)
{
    Fields f(domain);
    while (f.next())
        if (f.number == 3) {
            Fields a(f.bytes);
            while (a.next())
                if (a.number == 1 && sameCode(a.bytes, attribute))
                    return true;
        }
    return false;
}

}  // namespace

const std::string& GeoData::file(const JsonNode& at, const char* name, std::optional<std::string>& cache)
{
    if (!cache) {
        const auto path = _dir / name;
        std::error_code ec;
        if (!std::filesystem::exists(path, ec))
            at.fail(std::string(name) + " not found in " + _dir.string());
        if (auto problem = regularFileProblem(path, kGeoFileLimit); !problem.empty())
            at.fail(problem);
        std::ifstream in(path, std::ios::binary);
        if (!in)
            at.fail("cannot open " + path.string());
        std::ostringstream text;
        text << in.rdbuf();
        cache = text.str();
    }
    return *cache;
}

void GeoData::addSite(const JsonNode& at, std::string_view code, DomainMatcher& matcher)
{
    std::string_view attribute;
    if (auto cut = code.find('@'); cut != std::string_view::npos) {
        attribute = code.substr(cut + 1);
        code = code.substr(0, cut);
    }
    const std::string& data = file(at, "geosite.dat", _site);
    try {
        auto entry = findEntry(data, code);
        if (!entry)
            at.fail("geosite:" + std::string(code) + " is not in geosite.dat");
        Fields site(*entry);
        while (site.next()) {
            if (site.number != 2)
                continue;
            if (!attribute.empty() && !hasAttribute(site.bytes, attribute))
                continue;
            Fields domain(site.bytes);
            std::uint64_t type = 0;
            std::string value;
            while (domain.next()) {
                if (domain.number == 1)
                    type = domain.value;
                else if (domain.number == 2)
                    value = std::string(domain.bytes);
            }
            switch (type) {
            case 0: matcher.addKeyword(value); break;
            case 1:
                if (auto error = matcher.addRegex(value); !error.empty())
                    at.fail("geosite:" + std::string(code) + ": bad pattern \"" + value + "\": " + error);
                break;
            case 2: matcher.addDomain(value); break;
            case 3: matcher.addFull(value); break;
            default: break;
            }
        }
    } catch (const Malformed& e) {
        at.fail(std::string("geosite.dat is malformed: ") + e.what());
    }
}

void GeoData::addIp(const JsonNode& at, std::string_view code, IpMatcher& matcher)
{
    const std::string& data = file(at, "geoip.dat", _ip);
    try {
        auto entry = findEntry(data, code);
        if (!entry)
            at.fail("geoip:" + std::string(code) + " is not in geoip.dat");
        Fields geo(*entry);
        while (geo.next()) {
            if (geo.number == 3 && geo.value)
                at.fail("geoip:" + std::string(code) + ": reverse_match is not supported");
            if (geo.number != 2)
                continue;
            Fields cidr(geo.bytes);
            std::string_view ip;
            unsigned prefix = 0;
            while (cidr.next()) {
                if (cidr.number == 1)
                    ip = cidr.bytes;
                else if (cidr.number == 2)
                    prefix = unsigned(cidr.value);
            }
            if (ip.size() == 4) {
                boost::asio::ip::address_v4::bytes_type b;
                std::copy(ip.begin(), ip.end(), reinterpret_cast<char*>(b.data()));
                matcher.add(boost::asio::ip::address_v4(b), prefix);
            } else if (ip.size() == 16) {
                boost::asio::ip::address_v6::bytes_type b;
                std::copy(ip.begin(), ip.end(), reinterpret_cast<char*>(b.data()));
                matcher.add(boost::asio::ip::address_v6(b), prefix);
            } else {
                throw Malformed("address of " + std::to_string(ip.size()) + " bytes");
            }
        }
    } catch (const Malformed& e) {
        at.fail(std::string("geoip.dat is malformed: ") + e.what());
    }
}

}  // namespace tovra::engine
