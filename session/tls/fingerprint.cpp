/*
 * Converts a certificate digest to hex and back, two digits a byte with the high half first, so
 * that parsing the written form gives the same bytes.
 */
#include "session/tls/fingerprint.h"

namespace parlix::session {

std::string FingerprintHex(const Fingerprint& fingerprint) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * fingerprint.size());
    for (std::uint8_t b : fingerprint) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

std::optional<Fingerprint> ParseFingerprint(std::string_view hex) {
    Fingerprint out{};
    // Checked first, so that both digit indexes below stay inside `hex`.
    if (hex.size() != 2 * out.size()) {
        return std::nullopt;
    }
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        int high = digit(hex[2 * i]);
        int low = digit(hex[2 * i + 1]);
        // Tested before the shift, since -1 marks a character that is no hex digit.
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // "a7" gives 10 and 7, hence 0xA7.
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

}  // namespace parlix::session
