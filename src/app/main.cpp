#include "app/program.h"

int main(int argc, char** argv) { return Halvorn::Client::Program::Main(argc, argv); }
