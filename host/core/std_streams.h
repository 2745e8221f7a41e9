#pragma once

#include <cstddef>
#include <string_view>

namespace tovra::host {

// Raw standard input and output, unbuffered, in binary mode.
void prepareStdStreams();
// Up to `size` bytes; 0 at end of input, negative on error.
std::ptrdiff_t readStdin(char* data, std::size_t size);
// Writes all of `bytes`; false when standard output is gone.
bool writeStdout(std::string_view bytes);

}  // namespace tovra::host
