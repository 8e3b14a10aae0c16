# Every dependency is a Debian 12 package (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.81...<1.82 REQUIRED CONFIG COMPONENTS url json)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
# Whole-buffer gzip unpacking of bodies held in memory (zlib stays for
# streams and for packing).
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
find_package(yaml-cpp CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(tl-expected CONFIG REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# Multi-literal search (the anchors of the response leak expressions).
pkg_check_modules(HS REQUIRED IMPORTED_TARGET libhs)
if(ZOLT_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
if(ZOLT_BENCH AND NOT ZOLT_FUZZ AND NOT ZOLT_SANITIZE AND NOT ZOLT_TSAN)
  find_package(benchmark CONFIG REQUIRED)
endif()
# The program's allocator. A proxied request makes a few hundred small
# allocations; jemalloc's thread caches serve them with about a tenth fewer
# instructions per request than glibc's malloc, and it hands freed memory
# back to the system. Sanitizer and fuzz builds keep their own allocator.
if(NOT ZOLT_FUZZ AND NOT ZOLT_SANITIZE AND NOT ZOLT_TSAN)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
endif()
