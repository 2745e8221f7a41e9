#include "engine/transport/kcp/kcp_session.h"

#include <algorithm>
#include <cstdlib>

namespace tovra::engine::kcp {

namespace {

constexpr std::uint32_t kPingInterval = 2000;
constexpr std::uint32_t kMaxRto = 10000;
constexpr std::uint32_t kFastResend = 3;  // acks of later segments before an early resend

}  // namespace

Session::Session(std::uint16_t conv, const SessionOptions& options)
    : _conv(conv), _options(options), _remoteWindow(32),
      _congestionWindow(static_cast<double>(std::min(options.startWindow, options.sendWindow))),
      _rto(std::max<std::uint32_t>(200, 3 * options.tti))
{
}

void Session::input(const std::vector<Segment>& segments, std::uint32_t now)
{
    _lastInput = now;
    for (const auto& segment : segments) {
        if (const auto* data = std::get_if<DataSegment>(&segment)) {
            if (data->number >= _receivingNext + _options.receiveWindow)
                continue;
            _pendingAcks.push_back(data->number);
            _latestTimestamp = data->timestamp;
            if (data->number == _receivingNext) {
                _readable.append(data->bytes);
                ++_receivingNext;
            } else if (data->number > _receivingNext) {
                _ahead.try_emplace(data->number, data->bytes.begin(), data->bytes.end());
            }
            for (auto it = _ahead.find(_receivingNext); it != _ahead.end();
                 it = _ahead.find(_receivingNext)) {
                _readable.append(it->second);
                _ahead.erase(it);
                ++_receivingNext;
            }
        } else if (const auto* ack = std::get_if<AckSegment>(&segment)) {
            _remoteWindow = std::max(_remoteWindow, ack->receivingWindow);
            acknowledgeBelow(ack->receivingNext);
            for (const auto n : ack->numbers)
                acknowledge(n);
            if (now >= ack->timestamp && !ack->numbers.empty())
                sample(now - ack->timestamp);
            dropAcked();
        } else {
            const auto& control = std::get<ControlSegment>(segment);
            acknowledgeBelow(control.receivingNext);
            dropAcked();
            if (control.command == Command::terminate)
                _peerTerminated = true;
        }
    }
}

void Session::acknowledge(std::uint32_t number)
{
    if (_inflight.empty() || number < _inflight.front().number)
        return;
    const std::size_t index = number - _inflight.front().number;
    if (index >= _inflight.size())
        return;
    if (!_inflight[index].acked && _options.congestion)
        _congestionWindow = std::min<double>(static_cast<double>(_options.sendWindow),
                                             _congestionWindow + 1.0 / _congestionWindow);
    _inflight[index].acked = true;
    for (std::size_t i = 0; i < index; ++i)
        ++_inflight[i].skipped;
}

void Session::acknowledgeBelow(std::uint32_t number)
{
    for (auto& s : _inflight) {
        if (s.number >= number)
            break;
        s.acked = true;
    }
}

void Session::dropAcked()
{
    while (!_inflight.empty() && _inflight.front().acked)
        _inflight.pop_front();
}

void Session::sample(std::uint32_t rtt)
{
    if (_srtt == 0) {
        _srtt = std::max<std::uint32_t>(rtt, 1);
        _rttVariance = rtt / 2;
    } else {
        const std::uint32_t delta = rtt > _srtt ? rtt - _srtt : _srtt - rtt;
        _rttVariance = (3 * _rttVariance + delta) / 4;
        _srtt = std::max<std::uint32_t>((7 * _srtt + rtt) / 8, 1);
    }
    // The echoed timestamp is the newest segment's, while the peer acknowledges once per flush interval of
    // its own: the oldest waits up to an interval more, which must not count as a loss.
    _rto = std::min(kMaxRto, _srtt + _options.tti + std::max(_options.tti, 4 * _rttVariance));
}

std::uint32_t Session::receivingWindow() const
{
    const std::size_t held = _readable.size() / std::max<std::size_t>(_options.segmentBytes, 1);
    return _receivingNext +
           static_cast<std::uint32_t>(_options.receiveWindow - std::min(held, _options.receiveWindow));
}

void Session::add(const std::vector<std::uint8_t>& segment,
                  std::vector<std::vector<std::uint8_t>>& packets) const
{
    if (packets.empty() || packets.back().size() + segment.size() > _options.packetRoom)
        packets.emplace_back();
    packets.back().insert(packets.back().end(), segment.begin(), segment.end());
}

void Session::send(Outgoing& segment, std::uint32_t now, std::vector<std::vector<std::uint8_t>>& packets)
{
    std::vector<std::uint8_t> bytes;
    appendData(bytes, _conv, 0, DataSegment{now, segment.number, firstUnacked(), segment.bytes});
    add(bytes, packets);
    ++segment.sends;
    segment.sentAt = now;
    segment.skipped = 0;
    // Each resend of the same segment waits longer, so a dead path does not flood.
    segment.resendAt = now + std::min(kMaxRto, _rto * static_cast<std::uint32_t>(std::min(segment.sends, 8)));
}

std::vector<std::vector<std::uint8_t>> Session::flush(std::uint32_t now)
{
    std::vector<std::vector<std::uint8_t>> packets;
    const std::uint32_t window = receivingWindow();
    if (!_pendingAcks.empty() || window != _advertised) {
        std::sort(_pendingAcks.begin(), _pendingAcks.end());
        _pendingAcks.erase(std::unique(_pendingAcks.begin(), _pendingAcks.end()), _pendingAcks.end());
        std::size_t at = 0;
        do {
            const std::size_t n = std::min(kMaxAckNumbers, _pendingAcks.size() - at);
            std::vector<std::uint8_t> bytes;
            appendAck(bytes, _conv, 0,
                      AckSegment{window, _receivingNext, _latestTimestamp,
                                 std::vector<std::uint32_t>(
                                     _pendingAcks.begin() + static_cast<std::ptrdiff_t>(at),
                                     _pendingAcks.begin() + static_cast<std::ptrdiff_t>(at + n))});
            add(bytes, packets);
            at += n;
        } while (at < _pendingAcks.size());
        _pendingAcks.clear();
        _advertised = window;
    }
    bool lost = false;
    for (auto& s : _inflight) {
        if (s.acked)
            continue;
        if (now >= s.resendAt) {
            lost = true;
            send(s, now, packets);
        } else if (s.skipped >= kFastResend) {
            send(s, now, packets);
        }
    }
    if (lost && _options.congestion)
        _congestionWindow = std::max(4.0, _congestionWindow / 2);

    const std::size_t allowed =
        _options.congestion ? static_cast<std::size_t>(_congestionWindow) : _options.sendWindow;
    const std::uint32_t limit = std::min(firstUnacked() + static_cast<std::uint32_t>(allowed), _remoteWindow);
    while (!_queue.empty() && _nextNumber < limit) {
        const std::size_t n = std::min(_options.segmentBytes, _queue.size());
        Outgoing s;
        s.number = _nextNumber++;
        s.bytes.assign(_queue.data(), _queue.data() + n);
        _queue.consume(n);
        _inflight.push_back(std::move(s));
        send(_inflight.back(), now, packets);
    }

    if (now - _lastPing >= kPingInterval) {
        _lastPing = now;
        std::vector<std::uint8_t> bytes;
        appendControl(bytes, _conv, 0, ControlSegment{Command::ping, firstUnacked(), _receivingNext, _rto});
        add(bytes, packets);
    }
    return packets;
}

std::vector<std::uint8_t> Session::terminate() const
{
    std::vector<std::uint8_t> bytes;
    appendControl(bytes, _conv, 0, ControlSegment{Command::terminate, firstUnacked(), _receivingNext, _rto});
    return bytes;
}

void Session::queue(crypto::Bytes bytes)
{
    _queue.append(bytes);
}

std::size_t Session::backlog() const
{
    std::size_t n = _queue.size();
    for (const auto& s : _inflight)
        n += s.bytes.size();
    return n;
}

std::size_t Session::read(void* out, std::size_t room)
{
    return _readable.take(out, room);
}

}  // namespace tovra::engine::kcp
