// The administrator's command-line tool: one command per run.
#include "frame.h"

int main(int argc, char** argv) { return vorn::fixwright::run_fixwright(argc, argv); }
