#include <quenfold/common/atomic_file.hpp>
