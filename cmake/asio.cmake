# What every translation unit that sees Boost.Asio needs, in the main build and in the fuzz build.
# Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include utility>")
add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_NO_DEPRECATED)
