#include "host/core/std_streams.h"

#include <algorithm>

#include <windows.h>

namespace tovra::host {

void prepareStdStreams() {}

std::ptrdiff_t readStdin(char* data, std::size_t size)
{
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), data, want, &got, nullptr))
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<std::ptrdiff_t>(got);
}

bool writeStdout(std::string_view bytes)
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (!bytes.empty()) {
        DWORD put = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        if (!WriteFile(out, bytes.data(), want, &put, nullptr) || put == 0)
            return false;
        bytes.remove_prefix(put);
    }
    return true;
}

}  // namespace tovra::host
