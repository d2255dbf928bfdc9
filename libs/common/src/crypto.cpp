#include <quenfold/common/crypto.hpp>
