// Asio and Beast are header libraries; with *_SEPARATE_COMPILATION their
// implementation is compiled once, here.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
