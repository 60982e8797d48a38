/*
 * Gives Cancelled the fixed message its what() reports.
 */
#include "query/pml_cancel.h"

const char* Cancelled::what() const noexcept { return "call cancelled"; }
