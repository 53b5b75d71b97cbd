#include "plugin/output/OutputStream.h"

TextOut* current_stream = nullptr;
