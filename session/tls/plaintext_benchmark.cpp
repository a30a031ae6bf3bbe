#include "session/tls/plaintext_benchmark.h"

namespace parlix::session {

// The one translation unit that sees the build option (session/CMakeLists.txt).
bool PlaintextBenchmarkBuild() {
#ifdef PARLIX_BENCH_PLAINTEXT
    return true;
#else
    return false;
#endif
}

}  // namespace parlix::session
