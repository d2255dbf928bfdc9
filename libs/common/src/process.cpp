#include <quenfold/common/process.hpp>
