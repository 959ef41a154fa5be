# Third-party libraries as imported targets, the same names on both targets:
#   kestrum::sodium, kestrum::openssl, kestrum::asio, kestrum::gtest (gtest_main + gmock)
# and on Linux only: kestrum::avcodec, kestrum::png, kestrum::openh264, kestrum::yuv,
# kestrum::cli11, kestrum::sdl2 (SDL2 and SDL2_ttf).

# The warnings of our own code (third-party headers come in as system headers). With
# KESTRUM_WERROR, as in CI, every one of them fails the build.
add_library(kestrum_warnings INTERFACE)
# Asio's coroutine frames come from its own allocator, which g++ 12 takes for a mismatched
# new and delete.
target_compile_options(kestrum_warnings INTERFACE -Wall -Wextra -Wshadow -Wno-unused-parameter
                       $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-mismatched-new-delete>)
if(KESTRUM_WERROR)
  target_compile_options(kestrum_warnings INTERFACE -Werror)
endif()

add_library(kestrum::asio INTERFACE IMPORTED)
target_compile_definitions(kestrum::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)

if(WIN32)
  if(NOT KESTRUM_DEPS_PREFIX)
    message(FATAL_ERROR "KESTRUM_DEPS_PREFIX must name the cross-built libsodium and OpenSSL")
  endif()
  # Debian's Asio is header-only; expose just its headers to the cross compiler, never the
  # rest of /usr/include.
  set(asio_dir "${PROJECT_BINARY_DIR}/asio-include")
  file(MAKE_DIRECTORY "${asio_dir}")
  file(CREATE_LINK /usr/include/asio "${asio_dir}/asio" SYMBOLIC)
  file(CREATE_LINK /usr/include/asio.hpp "${asio_dir}/asio.hpp" SYMBOLIC)
  target_include_directories(kestrum::asio INTERFACE "${asio_dir}")
  target_compile_definitions(kestrum::asio INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
  target_link_libraries(kestrum::asio INTERFACE ws2_32 mswsock)

  add_library(kestrum::sodium STATIC IMPORTED)
  set_target_properties(kestrum::sodium PROPERTIES
    IMPORTED_LOCATION "${KESTRUM_DEPS_PREFIX}/lib/libsodium.a"
    INTERFACE_INCLUDE_DIRECTORIES "${KESTRUM_DEPS_PREFIX}/include"
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

  add_library(kestrum_crypto_win STATIC IMPORTED)
  set_target_properties(kestrum_crypto_win PROPERTIES
    IMPORTED_LOCATION "${KESTRUM_DEPS_PREFIX}/lib/libcrypto.a"
    INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;user32;advapi32")
  add_library(kestrum::openssl STATIC IMPORTED)
  set_target_properties(kestrum::openssl PROPERTIES
    IMPORTED_LOCATION "${KESTRUM_DEPS_PREFIX}/lib/libssl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${KESTRUM_DEPS_PREFIX}/include")
  target_link_libraries(kestrum::openssl INTERFACE kestrum_crypto_win)

  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  add_library(kestrum::gtest INTERFACE IMPORTED)
  target_link_libraries(kestrum::gtest INTERFACE gtest_main gmock)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  add_library(kestrum::sodium ALIAS PkgConfig::SODIUM)
  find_package(OpenSSL 3 REQUIRED)
  add_library(kestrum::openssl INTERFACE IMPORTED)
  target_link_libraries(kestrum::openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
  find_package(Threads REQUIRED)
  target_link_libraries(kestrum::asio INTERFACE Threads::Threads)

  pkg_check_modules(AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
  add_library(kestrum::avcodec ALIAS PkgConfig::AVCODEC)
  pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
  add_library(kestrum::png ALIAS PkgConfig::PNG)
  pkg_check_modules(OPENH264 REQUIRED IMPORTED_TARGET openh264)
  add_library(kestrum::openh264 ALIAS PkgConfig::OPENH264)
  # libyuv ships no pkg-config file.
  find_library(YUV_LIBRARY yuv REQUIRED)
  add_library(kestrum::yuv UNKNOWN IMPORTED)
  set_target_properties(kestrum::yuv PROPERTIES IMPORTED_LOCATION "${YUV_LIBRARY}")
  pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2 SDL2_ttf)
  add_library(kestrum::sdl2 ALIAS PkgConfig::SDL2)

  # The tools' command lines (header-only).
  find_package(CLI11 2.1 REQUIRED CONFIG)
  add_library(kestrum::cli11 ALIAS CLI11::CLI11)

  if(KESTRUM_TESTS)
    find_package(GTest REQUIRED)
    add_library(kestrum::gtest INTERFACE IMPORTED)
    target_link_libraries(kestrum::gtest INTERFACE GTest::gtest_main GTest::gmock)
    include(GoogleTest)
  endif()
endif()
