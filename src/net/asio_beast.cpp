// The compiled part of Asio (its TLS layer included) and Beast, once for the
// whole program: every other unit is built with BOOST_ASIO_SEPARATE_COMPILATION
// and BOOST_BEAST_SEPARATE_COMPILATION (CMakeLists.txt) and sees only their
// declarations, so none of them compiles these again.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
