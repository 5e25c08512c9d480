#pragma once
// The relay service a fresh installation talks to, when the settings file names none.
#include <string_view>

namespace orv {

// Host, or host:port; the bundled relay service listens here in the demo.
inline constexpr std::string_view kDefaultRelayServer = "127.0.0.1";

}  // namespace orv
