// Read first by clang-tidy in ./kestrum tidy. g++ 12's <expected> asks for the concepts of
// C++20 in full, which clang 16 has without saying so; Asio's coroutines wait to be told too.
#pragma clang diagnostic ignored "-Wbuiltin-macro-redefined"
#undef __cpp_concepts
#define __cpp_concepts 202002L
#define ASIO_HAS_CO_AWAIT 1
#define ASIO_HAS_STD_COROUTINE 1
