// Included by the files that define Asio coroutines. g++ 12 reports the frame deallocation of an
// inlined Asio awaitable as a mismatched delete (a known false positive of its coroutine
// lowering; Asio allocates and frees the frames itself). This silences that one warning for the
// rest of the including file, and only on g++.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
