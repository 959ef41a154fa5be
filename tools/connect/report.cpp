/*
 * Formats status texts and statistics as single lines, plain or JSON, and writes them to the
 * reporter's stream. The formatting functions return whole lines and keep no state, so the
 * reporter only has to write and flush.
 */
#include "report.hpp"

#include <cstdio>

namespace kestrum::tools {

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the control
        // character test below. As unsigned they reach the output unchanged, which keeps UTF-8
        // text intact.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string status_line(std::string_view text, bool json) {
    if (json) {
        return "{\"status\":" + json_string(text) + "}\n";
    }
    return std::string(text) + "\n";
}

std::string statistics_line(const Statistics& s, bool json) {
    if (json) {
        char decode[32];
        // Integer arithmetic gives milliseconds with two decimals, cut rather than rounded: 5078
        // us gives 5 and 78 / 10 = 7, printed as 5.07. The padding keeps that from reading 5.7.
        std::snprintf(decode, sizeof decode, "%u.%02u", s.decode_us / 1000,
                      (s.decode_us % 1000) / 10);
        std::string line =
            "{\"fps\":" + std::to_string(s.fps) + ",\"kbps\":" + std::to_string(s.kbps) +
            ",\"ms\":" + std::to_string(s.ms) + ",\"lost\":" + std::to_string(s.lost) +
            ",\"failed_decodes\":" + std::to_string(s.failed_decodes) + ",\"decode_ms\":" + decode;
        if (s.latency) {
            line += ",\"latency_p50\":" + std::to_string(s.latency->p50) +
                    ",\"latency_p95\":" + std::to_string(s.latency->p95) +
                    ",\"latency_p99\":" + std::to_string(s.latency->p99);
        }
        return line + "}\n";
    }
    return std::to_string(s.fps) + " fps   " + std::to_string(s.kbps) + " kbps   " +
           std::to_string(s.ms) + " ms\n";
}

void Reporter::write(const std::string& line) {
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
}

}  // namespace kestrum::tools
