// Which of this machine's interfaces are ports of a bridge (rtnetlink: a link whose master is a
// bridge). A broadcast or multicast sent out of the bridge reaches every port's segment already,
// so `lan` searches the bridge and not its ports. Read afresh at each call; any thread.
#pragma once

#include <vector>

namespace parlix::session {

// The interface indexes of bridge ports; empty when the kernel cannot be asked.
std::vector<unsigned> BridgePorts();

}  // namespace parlix::session
