/*
 * Defines the text of three variable names for other code.
 */
#include "launch/startup_interface.h"

const char interpreter_self_variable[] = "WENDLE_DORV_SELF";
const char interpreter_sigchld_variable[] = "WENDLE_DORV_SIGCHLD";
const char interpreter_parent_variable[] = "WENDLE_DORV_PARENT";
