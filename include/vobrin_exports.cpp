// The exported functions live in the session library, which the shared library links whole;
// this file gives the shared library a source of its own.
