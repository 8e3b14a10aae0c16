// The one translation unit that compiles Boost.Asio and Boost.Beast; every
// other file uses them as separately compiled libraries, which keeps the
// networking files quicker to build.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
