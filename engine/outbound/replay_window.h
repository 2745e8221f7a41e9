#pragma once

// A sliding-window replay filter over packet counters: it accepts each counter once, and nothing that
// has fallen more than kSize behind the highest one seen. UDP may reorder, so counters inside the window
// are taken in any order.

#include <bitset>
#include <cstdint>

namespace tovra::engine {

class ReplayWindow
{
public:
    static constexpr std::uint64_t kSize = 1024;

    // True when `counter` is new (and remembers it); false for a repeat or one too old.
    bool accept(std::uint64_t counter);

private:
    bool _started = false;
    std::uint64_t _top = 0;
    std::bitset<kSize> _seen;  // bit (counter % kSize) for the counters in (_top - kSize, _top]
};

}  // namespace tovra::engine
