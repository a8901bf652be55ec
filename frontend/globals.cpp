/*
 * Defines the state shared by the translation, driver and exit cleanup.
 */
#include "frontend/wendle.h"

const char* program_name = "wendle";
const char* version_text = "1.0";
TempFile program_file;
TempFile expanded_file;
bool expand_only = false;
