// The program's start: everything happens in the entry function.
#include "app/entry.hpp"

int main() { return velmor::app::fn_main(); }
