// The stored state record read back as the app reads it at start-up: members or problems, never a crash.
#include <cstddef>
#include <cstdint>

#include "app/model/stored_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const tovra::StoredState state = tovra::readStoredState(text);
    for (const auto& sub : state.subs)
        (void)sub->toJson().dump();
    return 0;
}
