// Asio, its TLS layer and Beast are compiled once, here, instead of in every
// file that uses them: builds stay fast on small machines.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
