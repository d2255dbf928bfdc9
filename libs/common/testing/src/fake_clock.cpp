#include <quenfold/testing/fake_clock.hpp>
