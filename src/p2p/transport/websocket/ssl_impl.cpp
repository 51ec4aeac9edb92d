// The one translation unit that compiles Asio's TLS stream implementation
// (Asio is compiled separately, see p2p/base/asio_impl.cpp).
#include <boost/asio/ssl/impl/src.hpp>
