// The program's entry point: the application window.
#include "platform/webkit/app_window.h"

int main() { return dazo::start_app(); }
