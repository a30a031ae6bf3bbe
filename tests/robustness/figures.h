// Figures measured by the robustness tests: printed as "FIGURE name value unit", recorded in the
// test's XML properties, and appended to the file named by PARLIX_FIGURES (when set), from which
// docs/reliability.md takes its numbers. Safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace parlix::robust {

void Figure(const std::string& name, double value, const std::string& unit);

// The q-quantile (0..1) of `samples` (sorted here); 0 for none.
double Quantile(std::vector<double> samples, double q);

// False in AddressSanitizer builds, whose quarantine keeps freed memory resident on purpose:
// there a return to the memory baseline is measured but not asserted.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kFreedMemoryReturns = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kFreedMemoryReturns = false;
#else
inline constexpr bool kFreedMemoryReturns = true;
#endif
#else
inline constexpr bool kFreedMemoryReturns = true;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
#else
inline constexpr bool kThreadSanitized = false;
#endif
// The same test under AddressSanitizer or ThreadSanitizer, whose host (and, through TLS, whose
// readers) run several times slower: a load that a test means the host to carry is lighter there.
inline constexpr bool kSanitizedBuild = !kFreedMemoryReturns || kThreadSanitized;

// How long the families run: the quick form in the default suite, the long form (label "long").
struct Scale {
    bool longForm;
    int Pick(int quick, int longer) const { return longForm ? longer : quick; }
};
// Inline, so that each test program's own PARLIX_ROBUST_LONG decides.
inline Scale TestScale() {
#ifdef PARLIX_ROBUST_LONG
    return Scale{true};
#else
    return Scale{false};
#endif
}

}  // namespace parlix::robust
