/*
 * Routes system and generic error codes through the node's errno text; other categories print
 * their own message.
 */
#include "p2p/error_text.h"

#include "core/fs.h"

namespace vorn::p2p {

std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return core::os_error_text(ec.value());
    return ec.message();
}

}  // namespace vorn::p2p
