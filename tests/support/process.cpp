#include "tests/support/process.h"

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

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

namespace {

bool bindable(int port)
{
    asio::io_context io;
    const asio::ip::address loopback = asio::ip::address_v4::loopback();
    const auto at = static_cast<std::uint16_t>(port);
    boost::system::error_code tcpError, udpError;
    asio::ip::tcp::acceptor tcp(io);
    tcp.open(asio::ip::tcp::v4(), tcpError);
    if (!tcpError)
        tcp.bind({loopback, at}, tcpError);
    asio::ip::udp::socket udp(io);
    udp.open(asio::ip::udp::v4(), udpError);
    if (!udpError)
        udp.bind({loopback, at}, udpError);
    return !tcpError && !udpError;
}

// Claims `port` for this test program until it exits: an exclusive lock on a file named after it, so
// test programs running side by side never hand out the same port. Without file locks (Windows) the
// bind check alone has to do.
bool claim(int port)
{
#ifndef _WIN32
    static const fs::path folder = fs::temp_directory_path() / "tovra-test-ports";
    std::error_code ec;
    fs::create_directories(folder, ec);
    const auto path = folder / std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    // Held open on purpose: the lock goes with the process.
#endif
    return true;
}

}  // namespace

int freePort()
{
    // Below the kernel's ephemeral range (32768 and up here), so no outgoing connection of another
    // program takes the port between this check and the server's bind; free for TCP and UDP alike,
    // since some servers bind both on one number.
    static std::mutex mutex;
    static std::set<int> handedOut;
    static std::mt19937 random{std::random_device{}()};
    const std::lock_guard lock(mutex);
    std::uniform_int_distribution<int> range(20000, 32000);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = range(random);
        if (handedOut.count(port) || !bindable(port) || !claim(port))
            continue;
        handedOut.insert(port);
        return port;
    }
    throw std::runtime_error("no free loopback port found");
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
