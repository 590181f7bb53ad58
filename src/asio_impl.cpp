// The one translation unit that compiles Asio and Beast; every other file
// includes their headers only (BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION are set for the whole library).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
