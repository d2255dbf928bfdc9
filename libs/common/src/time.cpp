#include <quenfold/common/time.hpp>
