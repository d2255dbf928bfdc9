#include <quenfold/common/record.hpp>
