// Asio's compiled part (io_context, reactors, socket operations, error categories),
// built once for every program and test of a build: every other file sees only its
// declarations (ASIO_SEPARATE_COMPILATION, set by the vexa::asio target).
#include <asio/impl/src.hpp>
