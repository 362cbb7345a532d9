// Boost.URL is built header-only: its definitions are compiled here, once.
#include <boost/url/src.hpp>
