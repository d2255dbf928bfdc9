#pragma once

#include <quenfold/common/poison_lock.hpp>

namespace quenfold::desktop {
using common::PoisonMutex;
using common::PoisonRwLock;
} // namespace quenfold::desktop
