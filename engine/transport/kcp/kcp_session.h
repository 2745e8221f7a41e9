#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "engine/common/byte_buffer.h"
#include "engine/transport/kcp/kcp_segment.h"

namespace tovra::engine::kcp {

struct SessionOptions
{
    std::size_t segmentBytes = 1300;  // data in one segment
    std::size_t packetRoom = 1330;    // segments in one packet
    std::uint32_t tti = 50;           // milliseconds between flushes
    std::size_t sendWindow = 32;      // segments in flight at most (the send buffer)
    std::size_t startWindow = 32;     // segments in flight a round trip carries at first, with congestion
    std::size_t receiveWindow = 32;   // segments the peer may send ahead
    bool congestion = false;
};

// The reliable, ordered byte stream of one mKCP conversation, without I/O: packets in (input), due packets
// out (flush), at times the caller gives in milliseconds.
class Session
{
public:
    Session(std::uint16_t conv, const SessionOptions& options);

    void input(const std::vector<Segment>& segments, std::uint32_t now);
    // Acknowledgements and the segments due at `now`, each vector one packet's worth.
    std::vector<std::vector<std::uint8_t>> flush(std::uint32_t now);
    // The packet that tells the peer this side is gone.
    std::vector<std::uint8_t> terminate() const;

    void queue(crypto::Bytes bytes);
    // Bytes queued or in flight, not yet acknowledged.
    std::size_t backlog() const;
    std::size_t read(void* out, std::size_t room);
    bool readable() const { return !_readable.empty(); }
    bool peerTerminated() const { return _peerTerminated; }
    std::uint32_t lastInput() const { return _lastInput; }

private:
    struct Outgoing
    {
        std::uint32_t number = 0;
        std::vector<std::uint8_t> bytes;
        std::uint32_t sentAt = 0;
        std::uint32_t resendAt = 0;
        std::uint32_t skipped = 0;
        int sends = 0;
        bool acked = false;
    };

    void acknowledge(std::uint32_t number);
    void acknowledgeBelow(std::uint32_t number);
    void dropAcked();
    void sample(std::uint32_t rtt);
    void send(Outgoing& segment, std::uint32_t now, std::vector<std::vector<std::uint8_t>>& packets);
    void add(const std::vector<std::uint8_t>& segment, std::vector<std::vector<std::uint8_t>>& packets) const;
    std::uint32_t firstUnacked() const { return _inflight.empty() ? _nextNumber : _inflight.front().number; }
    std::uint32_t receivingWindow() const;

    std::uint16_t _conv;
    SessionOptions _options;

    ByteBuffer _queue;
    std::deque<Outgoing> _inflight;
    std::uint32_t _nextNumber = 0;
    std::uint32_t _remoteWindow;  // the peer takes numbers below this
    double _congestionWindow;
    std::uint32_t _rto;
    std::uint32_t _srtt = 0;
    std::uint32_t _rttVariance = 0;
    std::uint32_t _lastPing = 0;

    std::map<std::uint32_t, std::vector<std::uint8_t>> _ahead;
    ByteBuffer _readable;
    std::uint32_t _receivingNext = 0;
    std::uint32_t _advertised = 0;
    std::vector<std::uint32_t> _pendingAcks;
    std::uint32_t _latestTimestamp = 0;
    std::uint32_t _lastInput = 0;
    bool _peerTerminated = false;
};

}  // namespace tovra::engine::kcp
