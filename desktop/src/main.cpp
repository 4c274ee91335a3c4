#include "run.h"

int main(int argc, char** argv) { kelmor::desktop::run(argc, argv); }
