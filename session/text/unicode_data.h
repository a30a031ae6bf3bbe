// ICU objects and conversions shared by the name and text rules: the confusables checker, the
// normalisers, and code points out of UTF-8. The objects are opened once and never changed, so
// every function here is safe from any thread; they throw std::runtime_error only when ICU itself
// fails (out of memory, missing data).
#pragma once

#include <unicode/normalizer2.h>
#include <unicode/umachine.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace parlix::session::unicode {

// ICU measures strings in int32_t; nothing longer can be normalised or compared.
inline constexpr std::size_t kMaxIcuLength = std::numeric_limits<std::int32_t>::max();

void ThrowIfFailed(UErrorCode status);

// A checker with ICU's default settings, for skeletons.
const USpoofChecker* SpoofChecker();
const icu::Normalizer2& Nfkc();
const icu::Normalizer2& Nfd();

// `text` must be at most kMaxIcuLength bytes; an ill-formed byte becomes U+FFFD.
icu::UnicodeString FromUtf8(std::string_view text);
// The UTS #39 skeleton of `text`.
icu::UnicodeString Skeleton(const icu::UnicodeString& text);
// The skeleton of one code point; those of ASCII come from a table made once, since names are
// mostly ASCII and the rules take characters one at a time.
icu::UnicodeString Skeleton(UChar32 c);
// The code points of `text`, which must be well-formed UTF-8.
std::vector<UChar32> CodePoints(std::string_view text);

}  // namespace parlix::session::unicode
