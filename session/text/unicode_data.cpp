/*
 * Wraps the ICU services that text rules need: normalisers, UTS #39 skeletons and UTF-8 decoding.
 * The shared ICU objects are function-local statics, made on first use and then handed out by
 * pointer or reference. ICU reports trouble through a status code, which ThrowIfFailed turns into
 * an exception before a result is used.
 */
#include "session/text/unicode_data.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>

namespace parlix::session::unicode {

// Only real errors throw: ICU's warnings are negative codes, which U_FAILURE does not count.
void ThrowIfFailed(UErrorCode status) {
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string("ICU: ") + u_errorName(status));
    }
}

// Opened once: loading the confusables data is costly, and getSkeleton on a const checker is
// thread-safe by ICU's contract.
const USpoofChecker* SpoofChecker() {
    // If opening throws, the static stays uninitialised and the next call tries again.
    static const icu::LocalUSpoofCheckerPointer checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        icu::LocalUSpoofCheckerPointer opened(uspoof_open(&status));
        ThrowIfFailed(status);
        return opened;
    }();
    return checker.getAlias();
}

namespace {
// ICU owns the instances; they are immutable and shared by all threads.
const icu::Normalizer2& Loaded(const icu::Normalizer2* (*instance)(UErrorCode&)) {
    // The status must start as success, because ICU functions do nothing when handed a failed one.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = instance(status);
    ThrowIfFailed(status);
    return *normalizer;
}
}  // namespace

const icu::Normalizer2& Nfkc() {
    static const icu::Normalizer2& nfkc = Loaded(&icu::Normalizer2::getNFKCInstance);
    return nfkc;
}

const icu::Normalizer2& Nfd() {
    static const icu::Normalizer2& nfd = Loaded(&icu::Normalizer2::getNFDInstance);
    return nfd;
}

icu::UnicodeString FromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

icu::UnicodeString Skeleton(const icu::UnicodeString& text) {
    icu::UnicodeString skeleton;
    UErrorCode status = U_ZERO_ERROR;
    uspoof_getSkeletonUnicodeString(SpoofChecker(), 0, text, skeleton, &status);
    ThrowIfFailed(status);
    return skeleton;
}

icu::UnicodeString Skeleton(UChar32 c) {
    static const std::array<icu::UnicodeString, 128> ascii = [] {
        std::array<icu::UnicodeString, 128> table;
        // Calls the string overload, not this function, so the static is never re-entered while it
        // is being made.
        for (UChar32 a = 0; a < 128; ++a) {
            table[static_cast<std::size_t>(a)] = Skeleton(icu::UnicodeString(a));
        }
        return table;
    }();
    // The lower bound matters because a negative value would become a huge index after the cast.
    if (c >= 0 && c < 128) {
        return ascii[static_cast<std::size_t>(c)];
    }
    return Skeleton(icu::UnicodeString(c));
}

std::vector<UChar32> CodePoints(std::string_view text) {
    std::vector<UChar32> out;
    out.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        const char* rest = text.data() + offset;
        // A window of at most four bytes, the longest UTF-8 sequence, keeps the cast to int32_t in
        // range however long the text is.
        const auto available =
            static_cast<std::int32_t>(std::min<std::size_t>(text.size() - offset, U8_MAX_LENGTH));
        std::int32_t length = 0;
        UChar32 c;
        // Moves `length` past one sequence: C3 A9 gives U+00E9 and a length of 2.
        U8_NEXT_OR_FFFD(rest, length, available, c);
        out.push_back(c);
        offset += static_cast<std::size_t>(length);
    }
    return out;
}

}  // namespace parlix::session::unicode
