/*
 * Runs the program with default machine settings and returns its status.
 */
#include "commands.h"

int main(int argc, char** argv) {
    return quilvorn::cli::runProgram(argc, argv, {});
}
