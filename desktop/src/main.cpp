/*
 * Passes the arguments to kestro::entry::run and returns its exit code.
 */
#include "entry.hpp"

int main(int argc, char** argv) { return kestro::entry::run(argc, argv); }
