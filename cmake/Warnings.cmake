add_compile_options(-Wall -Wextra -Werror)
# Keep deprecated Asio/Beast interfaces out of the code base.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_NO_TS_EXECUTORS)
