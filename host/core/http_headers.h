#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra::host {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "content-TYPE" -> "Content-Type": the first letter and each letter after "-" upper case, the rest lower.
std::string canonicalHeaderName(std::string_view name);

// The text entries of a JSON object, in text order; none when the text is not a JSON object.
// A null value counts as an empty text; entries with other kinds of values are skipped.
HeaderList decodeHeaderObject(std::string_view json);

// Whether a name and value can go into a request without changing its framing.
bool validHeaderName(std::string_view name);
bool validHeaderValue(std::string_view value);

// {"body": text, "headers": {lower-case name: first value}, "status": code} as JSON text.
// The body is taken over: fetched bodies are up to 4 MiB, several may be in flight.
std::string encodeFetchResult(int status, const HeaderList& headers, std::string body);

}  // namespace tovra::host
