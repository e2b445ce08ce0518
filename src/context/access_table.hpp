// Which page origin may call which command.
#pragma once

namespace quillet_lib {

struct AccessTable {};

}  // namespace quillet_lib
