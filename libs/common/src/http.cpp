#include <quenfold/common/http.hpp>
