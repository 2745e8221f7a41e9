#include "engine/tls13/alert.h"

namespace tovra::engine::tls13 {

std::string alertName(std::uint8_t description)
{
    const char* name = "alert";
    switch (description) {
    case 0: name = "close_notify"; break;
    case 10: name = "unexpected_message"; break;
    case 20: name = "bad_record_mac"; break;
    case 22: name = "record_overflow"; break;
    case 40: name = "handshake_failure"; break;
    case 42: name = "bad_certificate"; break;
    case 47: name = "illegal_parameter"; break;
    case 48: name = "unknown_ca"; break;
    case 50: name = "decode_error"; break;
    case 51: name = "decrypt_error"; break;
    case 70: name = "protocol_version"; break;
    case 80: name = "internal_error"; break;
    case 109: name = "missing_extension"; break;
    case 110: name = "unsupported_extension"; break;
    case 112: name = "unrecognized_name"; break;
    case 120: name = "no_application_protocol"; break;
    default: break;
    }
    return std::string(name) + " (" + std::to_string(description) + ")";
}

}  // namespace tovra::engine::tls13
