// A loopback port that nothing listens on: bound for a moment and let go.
#pragma once

namespace kova::test {

int unusedLoopbackPort();

}  // namespace kova::test
