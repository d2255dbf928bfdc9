#pragma once

#include <tl/expected.hpp>

namespace quenfold::common {

// Every fallible call returns a Result; the API follows std::expected.
template <class T, class E> using Result = tl::expected<T, E>;

using tl::unexpected;

} // namespace quenfold::common
