#include "tests/support/process.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tovra::test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

TempDir::TempDir()
{
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = fs::temp_directory_path() / ("tovra-test-" + std::to_string(random()));
        if (fs::create_directory(path)) {
            fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
            _path = std::move(path);
            return;
        }
    }
    throw std::runtime_error("no scratch folder could be made");
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(_path, ec);
}

int freePort(bool udp)
{
    asio::io_context io;
    const auto loopback = asio::ip::address_v4::loopback();
    if (udp)
        return asio::ip::udp::socket(io, asio::ip::udp::endpoint(loopback, 0)).local_endpoint().port();
    return asio::ip::tcp::acceptor(io, asio::ip::tcp::endpoint(loopback, 0), false).local_endpoint().port();
}

bool waitForTcpPort(int port, std::chrono::milliseconds limit)
{
    return waitForTcpPort("127.0.0.1", port, limit);
}

bool waitForTcpPort(const std::string& address, int port, std::chrono::milliseconds limit)
{
    asio::io_context io;
    const asio::ip::tcp::endpoint at(asio::ip::make_address_v4(address), static_cast<std::uint16_t>(port));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect(at, ec);
        if (!ec)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string fillTemplate(const fs::path& path, const fs::path& dir)
{
    std::string text = readFile(path);
    const std::string token = "@DIR@";
    for (auto pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos))
        text.replace(pos, token.size(), dir.string());
    return text;
}

}  // namespace tovra::test
