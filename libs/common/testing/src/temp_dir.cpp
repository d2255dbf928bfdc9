#include <quenfold/testing/temp_dir.hpp>
