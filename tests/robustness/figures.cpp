#include "tests/robustness/figures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace parlix::robust {

void Figure(const std::string& name, double value, const std::string& unit) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    std::printf("FIGURE %s %s %s\n", name.c_str(), text, unit.c_str());
    std::fflush(stdout);
    ::testing::Test::RecordProperty(name, std::string(text) + " " + unit);
    if (const char* file = std::getenv("PARLIX_FIGURES")) {
        // Append mode lets figures pile up across calls and test programs; a file that cannot be
        // opened is skipped and the test goes on.
        if (FILE* f = std::fopen(file, "a")) {
            std::fprintf(f, "%s %s %s\n", name.c_str(), text, unit.c_str());
            std::fclose(f);
        }
    }
}

double Quantile(std::vector<double> samples, double q) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    auto at = static_cast<std::size_t>(std::llround(q * static_cast<double>(samples.size() - 1)));
    return samples[std::min(at, samples.size() - 1)];
}

}  // namespace parlix::robust
