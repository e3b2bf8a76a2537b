#pragma once
// The text of a network error code as the node prints it: an operating-system error reads as every
// other system error of the node ("Address already in use (os error 98)", core/fs.h), any other
// (the end of a stream, a resolver's error) as its own message ("End of file").

#include <boost/system/error_code.hpp>

#include <string>

namespace vorn::p2p {

std::string error_text(const boost::system::error_code& ec);

}  // namespace vorn::p2p
