/*
 * Entry point: passes argc and argv unchanged to Driver::Main, whose result becomes the exit
 * status.
 */
#include "app/Driver.h"

int main(int argc, char* argv[]) { return Zembrix::Kzp::Driver::Main(argc, argv); }
