#pragma once

#include <chrono>
#include <string>

#include "engine/common/result.h"
#include "engine/common/task.h"

namespace tovra::engine {

class Dispatcher;
class TaskGroup;

// The host of a DNS-over-HTTPS URL ("https://dns.example/dns-query" → "dns.example").
std::string dohHostOf(const std::string& url);

// One RFC 8484 exchange: POSTs the wire-form query to the URL and gives the wire-form answer.
// "https://" goes through `dispatcher` (the instance's routing), "https+local://" straight out.
Task<Result<std::string>> dohExchange(const std::string& url, const std::string& query,
                                      Dispatcher* dispatcher, TaskGroup& tasks,
                                      std::chrono::milliseconds limit);

}  // namespace tovra::engine
