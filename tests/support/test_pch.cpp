// Compiles the shared test header once; test targets reuse the result.
