// The one translation unit that compiles Beast's implementation
// (BOOST_BEAST_SEPARATE_COMPILATION), so HTTP and WebSocket users pay only
// for the templates they instantiate.
#include <boost/beast/src.hpp>
