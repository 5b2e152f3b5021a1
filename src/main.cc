/*
 * Passes the command line to posnode::core::Main and exits with the status it returns.
 */
#include "core/service.h"

int main(int argc, char** argv) { return posnode::core::Main(argc, argv); }
