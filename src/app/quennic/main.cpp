/*
 * Hands the command line to runQuennic and returns its exit code.
 */
#include "app/quennic/quennic_main.h"

int main(int argc, char** argv) { return zarvo::quennic::runQuennic(argc, argv); }
