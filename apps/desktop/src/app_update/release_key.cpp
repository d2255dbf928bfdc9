/*
 * Returns the download origin set at compile time through QF_DOWNLOAD_ORIGIN.
 */
#include "release_key.hpp"

namespace quenfold::app_update {

std::string_view build_update_origin() {
    return QF_DOWNLOAD_ORIGIN;
}

} // namespace quenfold::app_update
