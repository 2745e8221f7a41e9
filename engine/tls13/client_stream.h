#pragma once

// Our TLS 1.3 client as a Stream: the handshake with a browser's ClientHello under a time limit, then
// application data with KeyUpdate both ways, NewSessionTicket ignored, alerts and close_notify.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/tls13/certificate_check.h"
#include "engine/tls13/handshake.h"
#include "engine/transport/layered_stream.h"

namespace tovra::engine::tls13 {

struct ClientOptions
{
    std::string serverName{};           // server_name, unless empty or an IP address
    std::vector<std::string> alpn{};    // empty: the browser's own
    const HelloShape* shape = nullptr;  // null: Chrome's
    std::chrono::steady_clock::duration handshakeLimit = std::chrono::seconds(10);
};

class ClientStream final : public Stream
{
public:
    ClientStream(std::unique_ptr<RecordLayer> records, HandshakeResult handshake);

    const HandshakeResult& handshake() const { return _handshake; }
    const std::string& alpn() const { return _handshake.alpn; }
    // The stream under the records, for layers that later copy bytes past TLS.
    Stream& lower() { return _records->lower(); }
    // Such a layer first takes what was opened but not read, then the raw bytes not yet framed.
    bool hasUnreadPlaintext() const { return !_pending.empty(); }
    ByteBuffer& unreadRecords() { return _records->unread(); }
    // A read then gives at most one record's data: for a layer that may leave TLS at a record's end, where
    // the bytes after it are not records of this stream.
    void readOneRecordAtATime() { _oneRecordPerRead = true; }
    // Sends a KeyUpdate before the next application data; `askPeer` asks the server to update too.
    void updateKeys(bool askPeer);
    // Why the stream failed (a record that did not authenticate, an alert); empty otherwise.
    const std::string& failure() const { return _failure; }

    Executor executor() override { return _records->lower().executor(); }
    Task<IoResult> readSome(asio::mutable_buffer buffer) override;
    Task<IoResult> writeAll(asio::const_buffer buffer) override;
    Task<error_code> shutdownWrite() override;
    void close() override { _records->lower().close(); }

private:
    IoResult fail(std::string why);
    // Reads the next record and acts on it (application data becomes _pending); a result when the stream
    // fails or ends there.
    Task<std::optional<IoResult>> takeRecord();
    // A post-handshake message: NewSessionTicket (ignored) or KeyUpdate.
    bool onHandshake(Bytes payload);

    std::unique_ptr<RecordLayer> _records;
    HandshakeResult _handshake;
    std::span<std::uint8_t> _pending;  // opened application data not yet read
    ByteVector _postHandshake;
    bool _updateKeys = false;
    bool _askPeer = false;
    bool _peerClosed = false;
    bool _oneRecordPerRead = false;
    std::string _failure;
};

// Trusts what a CertificateCheck trusts and leaves the hello as built.
class CheckedHooks final : public HandshakeHooks
{
public:
    explicit CheckedHooks(std::unique_ptr<CertificateCheck> check) : _check(std::move(check)) {}
    void sealHello(std::span<std::uint8_t>, const HelloPlan&) override {}
    std::string checkCertificate(const std::vector<ByteVector>& chain) override
    {
        return _check->check(chain);
    }

private:
    std::unique_ptr<CertificateCheck> _check;
};

// Runs the handshake over `raw`. A certificate the hooks do not trust still gives a stream, with the
// reason in handshake().untrusted: the caller decides what to send over it.
Task<Result<std::unique_ptr<ClientStream>>> connectClient(StreamPtr raw, const ClientOptions& options,
                                                          HandshakeHooks& hooks);

}  // namespace tovra::engine::tls13
