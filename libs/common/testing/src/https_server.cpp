#include <quenfold/testing/https_server.hpp>
