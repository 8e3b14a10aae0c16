add_compile_options(-Wall -Wextra -Werror)
# Keep deprecated Asio/Beast interfaces out of the code base.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_NO_TS_EXECUTORS)
# Asio keeps freed coroutine frames and handler memory per thread for reuse;
# its default of two blocks per kind is fewer than the coroutines a single
# proxied request has in flight, so most frames went back to the allocator.
# Every file must see the same value (it sizes a per-thread structure).
add_compile_definitions(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
