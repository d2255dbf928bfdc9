#include <quenfold/common/url.hpp>
