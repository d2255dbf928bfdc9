#include <quenfold/common/fs.hpp>
