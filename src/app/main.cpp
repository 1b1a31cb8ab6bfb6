#include "app/entry.h"

int main(int argc, char** argv) { return quorvane::app::runEntry(argc, argv); }
