#include <quenfold/common/json.hpp>
