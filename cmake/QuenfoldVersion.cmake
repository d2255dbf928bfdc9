# The application's version and build number (what users see and the updater compares), the
# engine's version and the desktop package's own, in one generated header: qf::version.
set(QF_APP_VERSION 0.1.13)
set(QF_APP_BUILD 202609100252)
set(QF_ENGINE_VERSION 0.1.0)
set(QF_PACKAGE_VERSION 0.1.0)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.hpp.in
               ${CMAKE_BINARY_DIR}/generated/include/quenfold/version.hpp @ONLY)
add_library(qf_version INTERFACE)
add_library(qf::version ALIAS qf_version)
target_include_directories(qf_version INTERFACE ${CMAKE_BINARY_DIR}/generated/include)
