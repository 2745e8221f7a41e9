// parseUpdate on any manifest text: an offer, none, or a JsonFormatError, never a crash.
#include <cstddef>
#include <cstdint>

#include "app/state/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        (void)tovra::parseUpdate(text);
    } catch (const tovra::JsonFormatError&) {
        // Not an object, or beyond the limits: the check reports it.
    }
    return 0;
}
