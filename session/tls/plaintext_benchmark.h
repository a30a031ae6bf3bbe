// Whether this is the benchmark's unencrypted build. scripts/bench measures what TLS costs by
// running the same host and load generator a second time, built with -DPARLIX_BENCH_PLAINTEXT=ON:
// in that build a connection skips its TLS handshake and carries frames in the clear, and the
// host takes a joiner that speaks unencrypted frames instead of refusing it as another version.
// The build option is off by default and no package or install turns it on: users never get it.
// Every place that behaves differently asks this function; none reads the option itself.
// Safe from any thread (a constant of the build).
#pragma once

namespace parlix::session {

bool PlaintextBenchmarkBuild();

}  // namespace parlix::session
