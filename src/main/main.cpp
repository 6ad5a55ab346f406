// norvel-gpu-miner: the process entry.
#include "main/program_main.hpp"

int main(int argc, char** argv) { return norvel::program_main(argc, argv); }
